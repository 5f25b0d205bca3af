/*
 * Writes and reads the text of a push's manifest, and plans what the next push sends of the
 * catalogue. ManifestText and ParseManifest are a pair: the order in which one writes the words of
 * a line is the order in which the other reads them. PlanChain takes the parsed manifest of the
 * previous push and walks the spooled changes from the generation that snapshot reached towards
 * the current one. Whatever breaks that walk turns the plan into a new base with a reason. No
 * state is kept between calls.
 */
#include "offsite/catalogue_chain.h"

#include <sstream>

namespace ark::offsite {

namespace {

constexpr const char* kFirstHeader = "ARK off-site manifest 1";
constexpr const char* kSecondHeader = "ARK off-site manifest 2";
// The last word of a link line whose changes were compressed; a line without one is sealed as is.
constexpr const char* kZlib = "zlib";

bool IsMd5Text(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Generations are the change tracking's own words: written in hexadecimal so that no space or line
// break in one can shift the fields of a manifest line.
std::string Hex(const std::string& text) {
    // An empty word would vanish between two spaces and shift the fields after it, so it is
    // written as a dash, which no hexadecimal text can equal.
    if (text.empty())
        return "-";
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable has to be unsigned: a byte from 0x80 up would otherwise be negative where
    // char is signed and index before the table. The letter A (0x41) becomes "41".
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses Hex and accepts only what Hex writes: lower-case digits in pairs, or the dash. On
// false, `out` may hold the bytes decoded so far.
bool Unhex(const std::string& text, std::string& out) {
    out.clear();
    if (text == "-")
        return true;
    if (text.empty() || text.size() % 2 != 0)
        return false;
    auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

// The base comes first and the links follow in the order they are applied.
std::vector<std::string> Manifest::Objects() const {
    std::vector<std::string> names;
    if (form == 1) {
        names.push_back(catalogue);
        return names;
    }
    names.push_back(base);
    for (const ChainLink& link : links)
        names.push_back(link.name);
    return names;
}

std::string ManifestText(const Manifest& m) {
    std::ostringstream out;
    if (m.form == 1) {
        out << kFirstHeader << "\npush " << m.push << "\ncatalogue " << m.catalogue << "\nmd5 " << m.md5
            << "\nsize " << m.size << "\nobjects " << m.objects << "\n";
        return out.str();
    }
    out << kSecondHeader << "\npush " << m.push << "\nobjects " << m.objects << "\nbase " << m.base << ' '
        << m.baseMd5 << ' ' << m.baseSize << ' ' << Hex(m.baseGeneration) << ' ' << m.baseSeq << "\n";
    for (const ChainLink& l : m.links)
        out << "link " << l.name << ' ' << l.md5 << ' ' << l.size << ' ' << l.seq << ' ' << Hex(l.before)
            << ' ' << Hex(l.after) << (l.compressed ? std::string(" ") + kZlib : std::string()) << "\n";
    return out.str();
}

// Keys that are unknown, or belong to the other form, are skipped. On false, `m` may be partly
// filled and must not be used.
bool ParseManifest(const std::string& text, Manifest& m) {
    m = Manifest{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line))
        return false;
    if (line == kFirstHeader)
        m.form = 1;
    else if (line != kSecondHeader)
        return false;
    bool haveBase = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "push") {
            words >> m.push;
        } else if (key == "objects") {
            words >> m.objects;
        } else if (m.form == 1 && key == "catalogue") {
            words >> m.catalogue;
        } else if (m.form == 1 && key == "md5") {
            words >> m.md5;
        } else if (m.form == 1 && key == "size") {
            words >> m.size;
        } else if (m.form == 2 && key == "base") {
            std::string generation;
            // A second base line is refused, as it would overwrite the first. The generation is
            // read as its hexadecimal word, so even an empty one counts as present.
            if (haveBase || !(words >> m.base >> m.baseMd5 >> m.baseSize >> generation >> m.baseSeq) ||
                !Unhex(generation, m.baseGeneration) || !IsMd5Text(m.baseMd5))
                return false;
            haveBase = true;
        } else if (m.form == 2 && key == "link") {
            ChainLink l;
            std::string before, after;
            if (!(words >> l.name >> l.md5 >> l.size >> l.seq >> before >> after) ||
                !Unhex(before, l.before) || !Unhex(after, l.after) || !IsMd5Text(l.md5))
                return false;
            // An encoding this reader does not know is a link it cannot read, never one taken as is.
            if (std::string coding; words >> coding) {
                if (coding != kZlib)
                    return false;
                l.compressed = true;
            }
            // The order of the lines is the order of the chain; nothing sorts the links
            // afterwards.
            m.links.push_back(std::move(l));
        }
    }
    if (m.push.empty())
        return false;
    // rfind from position 0 can match only at the start, so this tests for the prefix.
    if (m.form == 1)
        return m.catalogue.rfind("catalogue/", 0) == 0 && IsMd5Text(m.md5);
    return haveBase && !m.base.empty();
}

ChainPlan PlanChain(const Manifest* previous, const std::vector<SpooledChange>& spool,
                    const std::string& current, const std::function<bool(const std::string&)>& held,
                    std::uint64_t linkOverhead) {
    ChainPlan plan;
    // Starting again from an empty plan drops links and changes gathered before the failure, and
    // brings back newBase = true.
    auto base = [&](const std::string& reason) {
        plan = ChainPlan{};
        plan.reason = reason;
        return plan;
    };
    if (current.empty())
        return base("the catalogue records no generation");
    if (!previous)
        return base("the off-site copy holds no snapshot of this catalogue yet");
    if (previous->form != 2)
        return base("the last push sent its catalogue whole");
    for (const std::string& name : previous->Objects())
        if (!held(name))
            return base("the off-site copy lacks a part of the last snapshot");
    plan.newBase = false;
    plan.kept = previous->links;
    std::string at = previous->Generation();
    // Numbering continues from the last link, or from the base when the chain is empty.
    std::uint64_t lastSeq = previous->links.empty() ? previous->baseSeq : previous->links.back().seq;
    std::uint64_t bytes = 0;
    for (const ChainLink& l : plan.kept)
        bytes += l.size;
    for (const SpooledChange& c : spool) {
        // Jobs the last snapshot already holds stay in the spool until a push drops them.
        if (lastSeq != 0 && c.seq <= lastSeq)
            continue;
        // Tested before the checks below, so that a job recorded after the wanted state can
        // neither join the chain nor force a new base.
        if (at == current)
            break;
        if (c.whole)
            return base("a job's changes to the catalogue are not known");
        // With the chain at generation g2, a change from g2 to g3 is taken and moves it on to g3;
        // one starting at g4 shows a gap.
        if (c.before != at)
            return base("the spool of changes does not follow the last snapshot (a job is missing from it)");
        plan.send.push_back(c);
        bytes += c.size + linkOverhead;
        at = c.after;
        lastSeq = c.seq;
    }
    // An empty spool passes when the catalogue has not changed; the plan then keeps the old links
    // and sends nothing.
    if (at != current)
        return base("the spool of changes does not reach the catalogue as it is now");
    // Kept links and new ones count together, the new ones with their sealing overhead. With a
    // base of 1000 bytes, kept links of 700 and a change of 200 with an overhead of 32 make 932
    // and stay a chain; a change of 300 makes 1032 and calls for a new base.
    if (bytes > previous->baseSize)
        return base("the chain of changes has grown past its base");
    return plan;
}

}  // namespace ark::offsite
