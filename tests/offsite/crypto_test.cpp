/*
 * Exercises sealing and key wrapping in memory. Seal binds bytes to a key and a name, Open and the
 * piecewise Opener must undo it only when both match and no byte has changed, and a master key
 * wrapped with a passphrase must survive its text form.
 */
#include "offsite/crypto.h"

#include <gtest/gtest.h>

namespace ark::offsite {
namespace {

TEST(OffsiteCrypto, SealedObjectsOpenOnlyUnchangedAndUnderTheirOwnName) {
    const Keys keys = Keys::Generate();
    ASSERT_FALSE(keys.empty());
    const std::string plain(100000, 'x');
    const std::string sealed = Seal(keys.objectKey(), "data/abc", plain);
    ASSERT_EQ(sealed.size(), plain.size() + kSealOverhead);
    // The plain text is nothing but x, so a run of eight in the sealed bytes would mean that it
    // shows through.
    EXPECT_EQ(sealed.find("xxxxxxxx"), std::string::npos);
    std::string back;
    ASSERT_TRUE(Open(keys.objectKey(), "data/abc", sealed, back).ok());
    EXPECT_EQ(back, plain);

    EXPECT_FALSE(Open(keys.objectKey(), "data/abd", sealed, back).ok()) << "moved to another name";
    // `back` still held the plain text of the successful open above, so this shows that a failed
    // Open clears its output.
    EXPECT_TRUE(back.empty());
    for (std::size_t at : {std::size_t{2}, std::size_t{8}, sealed.size() / 2, sealed.size() - 1}) {
        std::string tampered = sealed;
        tampered[at] ^= 1;
        EXPECT_FALSE(Open(keys.objectKey(), "data/abc", tampered, back).ok()) << "byte " << at;
    }
    EXPECT_FALSE(Open(keys.objectKey(), "data/abc", sealed.substr(0, sealed.size() - 1), back).ok());
    EXPECT_FALSE(Open(Keys::Generate().objectKey(), "data/abc", sealed, back).ok()) << "another key";
}

TEST(OffsiteCrypto, OpeningInPiecesMatchesOpeningWhole) {
    const Keys keys = Keys::Generate();
    std::string plain;
    // Running digits, unlike one repeated letter, would show a piece that was lost or put in the
    // wrong place.
    for (int i = 0; i < 5000; ++i)
        plain += std::to_string(i);
    const std::string sealed = Seal(keys.objectKey(), "n", plain);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{4096}}) {
        Opener o(keys.objectKey(), "n");
        std::string out;
        for (std::size_t at = 0; at < sealed.size(); at += piece)
            ASSERT_TRUE(o.Update(sealed.data() + at, std::min(piece, sealed.size() - at), out));
        // The verdict on the whole object comes only here, after the last piece; Update has by
        // then already handed out plain bytes.
        EXPECT_TRUE(o.Finish().ok()) << piece;
        EXPECT_EQ(out, plain) << piece;
    }
}

TEST(OffsiteCrypto, MasterKeyUnwrapsOnlyWithItsPassphrase) {
    const Keys keys = Keys::Generate();
    const WrappedKey w = WrapMasterKey(keys, "correct horse", 12);
    WrappedKey parsed;
    ASSERT_TRUE(ParseWrappedKey(WrappedKeyText(w), parsed));
    Keys back;
    ASSERT_TRUE(UnwrapMasterKey(parsed, "correct horse", back).ok());
    EXPECT_EQ(back.master(), keys.master());
    EXPECT_EQ(back.DataName("d41d8cd98f00b204e9800998ecf8427e"),
              keys.DataName("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_NE(back.DataName("d41d8cd98f00b204e9800998ecf8427e"), "d41d8cd98f00b204e9800998ecf8427e");

    // One letter differs, and the message must name the passphrase as the cause.
    const Status wrong = UnwrapMasterKey(parsed, "correct horsf", back);
    EXPECT_FALSE(wrong.ok());
    EXPECT_NE(wrong.message().find("wrong passphrase"), std::string::npos);

    std::string text = WrappedKeyText(w);
    EXPECT_FALSE(ParseWrappedKey(text.substr(0, text.size() / 2), parsed));
    EXPECT_FALSE(ParseWrappedKey("garbage", parsed));
}

}  // namespace
}  // namespace ark::offsite
