/*
 * Checks the manifest text and the chain planner with plain data, needing no remote or database.
 * One test writes a manifest to text, parses it back and feeds the parser damaged variants. The
 * other gives PlanChain the last manifest, the spooled jobs, the catalogue's current generation
 * and a lookup of the objects still held, and expects it either to extend the chain or to start a
 * new base.
 */
#include "offsite/catalogue_chain.h"

#include <gtest/gtest.h>

#include <set>

namespace ark::offsite {
namespace {

// A second-form manifest with a base at generation g1 (holding spooled job 1) and links 2 and 3.
Manifest TwoLinks() {
    Manifest m;
    m.push = "20261219T100000.000000000Z-aa";
    m.objects = 12;
    m.base = "base/b1";
    m.baseMd5 = std::string(32, 'a');
    m.baseSize = 1000;
    m.baseGeneration = "g1";
    m.baseSeq = 1;
    // Each link starts at the generation the one before it ended at: base g1, then g1 to g2, then
    // g2 to g3. The cases below rely on this end at job 3 and g3, and on the links' 200 bytes
    // against the base's 1000.
    m.links = {{"links/l2", std::string(32, 'b'), 100, 2, "g1", "g2"},
               {"links/l3", std::string(32, 'c'), 100, 3, "g2", "g3"}};
    return m;
}

SpooledChange Spooled(std::uint64_t seq, const std::string& before, const std::string& after,
                      std::uint64_t size = 50) {
    return {seq, before, after, "/spool/" + std::to_string(seq), size};
}

TEST(CatalogueChainTest, ManifestsReadBackAndDamagedOnesAreRefused) {
    Manifest m = TwoLinks();
    // The text is lines of fields split by spaces, so a generation holding both must come back
    // whole; written raw, it would break its link's line in two.
    m.links[1].after = "a generation\nwith a line break";
    m.links[1].compressed = true;
    Manifest back;
    ASSERT_TRUE(ParseManifest(ManifestText(m), back));
    EXPECT_EQ(back.push, m.push);
    EXPECT_EQ(back.objects, 12u);
    EXPECT_EQ(back.base, "base/b1");
    EXPECT_EQ(back.baseSize, 1000u);
    EXPECT_EQ(back.baseGeneration, "g1");
    EXPECT_EQ(back.baseSeq, 1u);
    ASSERT_EQ(back.links.size(), 2u);
    EXPECT_EQ(back.links[1].name, "links/l3");
    EXPECT_EQ(back.links[1].seq, 3u);
    // A link line without an encoding is one sealed as is, as the first chains wrote them.
    EXPECT_FALSE(back.links[0].compressed);
    EXPECT_TRUE(back.links[1].compressed);
    EXPECT_EQ(back.Generation(), "a generation\nwith a line break");
    EXPECT_EQ(back.Objects(), (std::vector<std::string>{"base/b1", "links/l2", "links/l3"}));

    // The first form, as older pushes wrote it, still reads.
    Manifest first;
    ASSERT_TRUE(ParseManifest("ARK off-site manifest 1\npush p1\ncatalogue catalogue/p1\nmd5 " +
                                  std::string(32, 'd') + "\nsize 7\nobjects 3\n",
                              first));
    EXPECT_EQ(first.form, 1);
    EXPECT_EQ(first.Objects(), std::vector<std::string>{"catalogue/p1"});

    const std::string good = ManifestText(TwoLinks());
    // Apart from the empty text, the entries start from the same manifest and alter it in one
    // place.
    const std::string damaged[] = {
        "",
        "ARK off-site manifest 3\n" + good.substr(good.find('\n') + 1),
        good.substr(0, good.find("base ")),                               // no base
        good + "link links/l4 " + std::string(32, 'e') + " 10 4 6733\n",  // a link missing a field
        good + "link links/l4 nothex 10 4 6733 6734\n",
        good + "link links/l4 " + std::string(32, 'e') + " 10 4 6733 6734 lzma\n",  // an unknown encoding
        good + "base base/b2 " + std::string(32, 'a') + " 1 - 0\n",                 // a second base
    };
    for (const std::string& text : damaged) {
        Manifest out;
        EXPECT_FALSE(ParseManifest(text, out)) << text;
    }
}

TEST(CatalogueChainTest, TheChainGrowsOnlyWhenEveryLinkFollows) {
    const Manifest previous = TwoLinks();
    const std::set<std::string> all = {"base/b1", "links/l2", "links/l3"};
    // `current` is the generation the catalogue is at now, `held` the names the remote still has,
    // `sent` the number of jobs to go as links. In the first case the chain ends at job 3 and the
    // spool runs to job 5, so 2 are sent. In the byte cases 200 + 790 + 20 = 1010 passes the
    // base's 1000, while 200 + 790 = 990 does not.
    const struct {
        const char* what;
        std::vector<SpooledChange> spool;
        std::string current;
        std::set<std::string> held;
        bool newBase;
        std::size_t sent;
    } cases[] = {
        {"two jobs since, the spool still holding those already sent",
         {Spooled(2, "g1", "g2"), Spooled(3, "g2", "g3"), Spooled(4, "g3", "g4"), Spooled(5, "g4", "g5")},
         "g5",
         all,
         false,
         2},
        {"nothing changed", {}, "g3", all, false, 0},
        {"a job whose changes are not known",
         {Spooled(4, "g3", "g4"), {5, "g4", "g5", "", 0, true}},
         "g5",
         all,
         true,
         0},
        {"a job missing from the spool (a gap in the numbers)", {Spooled(5, "g4", "g5")}, "g5", all, true, 0},
        {"a job whose generation does not follow", {Spooled(4, "gX", "g4")}, "g4", all, true, 0},
        {"the catalogue moved past the spool (a job not spooled)",
         {Spooled(4, "g3", "g4")},
         "g9",
         all,
         true,
         0},
        {"the catalogue records no generation", {Spooled(4, "g3", "g4")}, "", all, true, 0},
        {"a link of the last snapshot is no longer on the remote",
         {Spooled(4, "g3", "g4")},
         "g4",
         {"base/b1", "links/l3"},
         true,
         0},
        {"the chain would pass its base's bytes",
         {Spooled(4, "g3", "g4", 790), Spooled(5, "g4", "g5", 20)},
         "g5",
         all,
         true,
         0},
        {"the chain just within its base's bytes", {Spooled(4, "g3", "g4", 790)}, "g4", all, false, 1},
    };
    for (const auto& c : cases) {
        const ChainPlan plan = PlanChain(
            &previous, c.spool, c.current, [&](const std::string& name) { return c.held.count(name) > 0; },
            10);
        EXPECT_EQ(plan.newBase, c.newBase) << c.what << ": " << plan.reason;
        EXPECT_EQ(plan.send.size(), c.sent) << c.what;
        // A new base stands in for the whole chain, so the plan keeps no old link, but it must say
        // why it gave the chain up.
        if (plan.newBase) {
            EXPECT_FALSE(plan.reason.empty()) << c.what;
            EXPECT_TRUE(plan.kept.empty()) << c.what;
        } else {
            // Both old links stay, even with nothing to send. Sending begins at job 4, right after
            // link 3; spooled jobs 2 and 3 would repeat changes the chain already holds.
            EXPECT_EQ(plan.kept.size(), 2u) << c.what;
            if (!plan.send.empty()) {
                EXPECT_EQ(plan.send.front().seq, 4u) << c.what;
            }
        }
    }

    // No previous snapshot, or one sent whole, starts a base.
    EXPECT_TRUE(PlanChain(
                    nullptr, {}, "g1", [](const std::string&) { return true; }, 10)
                    .newBase);
    Manifest whole;
    whole.form = 1;
    EXPECT_TRUE(PlanChain(
                    &whole, {}, "g1", [](const std::string&) { return true; }, 10)
                    .newBase);

    // A base that held no spooled job (the spool was empty) takes the next job whatever its number.
    Manifest fresh = previous;
    // Without links the chain ends at the base's g1, which is where job 17 begins. With baseSeq 0
    // there is no number to follow, so the matching generation is enough; after link 3, a jump in
    // the numbers forces a new base.
    fresh.links.clear();
    fresh.baseSeq = 0;
    const ChainPlan first = PlanChain(
        &fresh, {Spooled(17, "g1", "g2")}, "g2", [](const std::string&) { return true; }, 10);
    EXPECT_FALSE(first.newBase) << first.reason;
    EXPECT_EQ(first.send.size(), 1u);
}

}  // namespace
}  // namespace ark::offsite
