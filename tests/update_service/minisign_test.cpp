/*
 * Tests the minisign reader and verifier against keys and signatures made by the external tool.
 * The tool's output is read as text or base64, then verified against the package bytes, and each
 * failure must give an exact error message. Further tests feed malformed public keys and
 * signatures to the readers, round-trip the base64 codec over many lengths, and check that a
 * trusted comment names the version the feed offers. Each fixture test gets a fresh temporary
 * directory, key pair "a" and a small package file from SetUp.
 */
#include "update_service/minisign.hpp"
#include "update_service/fixtures.hpp"

#include <gtest/gtest.h>

namespace ms = update_service::minisign;
using namespace update_fixtures;

namespace {

// Key pairs and signatures come from Debian's minisign, an independent implementation.
class MinisignTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Key pair "a" lives in the per-test temporary directory, so a second pair such as "b" can
        // be made beside it without clashing.
        keys = make_key_pair(tmp.path(), "a");
        package = tmp / "package.tar.gz";
        write_file(package, "the package bytes\n");
    }

    ms::PublicKey key() const
    {
        // Parses the public key from its base64 form rather than its file. EXPECT is used here
        // because gtest's ASSERT macros can only appear in functions returning void.
        auto k = ms::read_public_key_base64(keys.pub_base64);
        EXPECT_TRUE(k) << k.error();
        return *k;
    }

    TempDir tmp;
    KeyPair keys;
    fs::path package;
};

// Returns a copy of text with one base64 character changed. Column counts from the start of the
// given zero-based line. The text must hold at least that many newlines. 'A' becomes 'B' and
// anything else becomes 'A', so the character always differs.
std::string flip_base64_char(std::string text, size_t line, size_t column)
{
    size_t at = 0;
    // Each pass moves past the next newline, so after `line` passes `at` is the first character of
    // that line.
    for (size_t i = 0; i < line; ++i)
        at = text.find('\n', at) + 1;
    at += column;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

}

TEST_F(MinisignTool, VerifiesPrehashedAndLegacySignatures)
{
    // Prehashed signing must read back as Algorithm::Prehashed and Legacy as Algorithm::Pure, and
    // both must verify.
    for (auto hashing : { Hashing::Prehashed, Hashing::Legacy }) {
        std::string sig_text = sign(keys, package, "timestamp:1\tfile:package.tar.gz\tversion:1.0.1", hashing);
        auto sig = ms::read_signature_base64(base64(sig_text));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->algorithm, hashing == Hashing::Prehashed ? ms::Algorithm::Prehashed : ms::Algorithm::Pure);
        EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:package.tar.gz\tversion:1.0.1");
        auto ok = ms::verify(key(), *sig, bytes_of(read_file(package)));
        EXPECT_TRUE(ok) << ok.error();
    }
}

TEST_F(MinisignTool, KeyIdReadsAsMinisignPrintsIt)
{
    // The first line runs up to the first newline, and the tool writes the key id into it.
    // key_id_text must therefore print the id exactly as the tool does.
    std::string first_line = read_file(keys.pub).substr(0, read_file(keys.pub).find('\n'));
    EXPECT_EQ(first_line, "untrusted comment: minisign public key " + ms::key_id_text(key().key_id));
}

TEST_F(MinisignTool, RefusesTamperedPackageSignatureAndComment)
{
    for (auto hashing : { Hashing::Prehashed, Hashing::Legacy }) {
        // Labels which hashing mode a failure came from, since both passes run the same checks.
        SCOPED_TRACE(hashing == Hashing::Prehashed ? "ED" : "Ed");
        std::string sig_text = sign(keys, package, "version:1.0.1", hashing);
        std::string data = read_file(package);

        std::string changed = data;
        // Index 3 of "the package bytes\n" is the space, so the flip turns it into '!'. Only the
        // package changes, so the mismatch is reported against the package signature.
        changed[3] ^= 1;
        auto sig = ms::read_signature_base64(base64(sig_text));
        ASSERT_TRUE(sig);
        auto r = ms::verify(key(), *sig, bytes_of(changed));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the package signature does not verify with the configured key");

        // A signature byte changed (line 2, past the algorithm and key id).
        auto bad_sig = ms::read_signature(flip_base64_char(sig_text, 1, 40));
        ASSERT_TRUE(bad_sig);
        EXPECT_FALSE(ms::verify(key(), *bad_sig, bytes_of(data)));

        // The trusted comment changed: the package still verifies, the global signature not.
        std::string other = sig_text;
        // The 13 characters replaced are exactly "version:1.0.1". Only the trusted comment
        // changes, so the failure comes from the global signature, which covers it.
        other.replace(other.find("version:1.0.1"), 13, "version:9.9.9");
        auto bad_comment = ms::read_signature(other);
        ASSERT_TRUE(bad_comment);
        r = ms::verify(key(), *bad_comment, bytes_of(data));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the package signature's trusted comment does not verify with the configured key");

        // The global signature changed.
        auto bad_global = ms::read_signature(flip_base64_char(sig_text, 3, 10));
        ASSERT_TRUE(bad_global);
        EXPECT_FALSE(ms::verify(key(), *bad_global, bytes_of(data)));
    }
}

TEST_F(MinisignTool, RefusesAnotherKey)
{
    KeyPair other = make_key_pair(tmp.path(), "b");
    auto sig = ms::read_signature(sign(other, package, "version:1.0.1"));
    ASSERT_TRUE(sig);
    // The signature's key id differs from the configured key's, and verify reports both ids
    // instead of attempting the signature check.
    auto r = ms::verify(key(), *sig, bytes_of(read_file(package)));
    ASSERT_FALSE(r);
    auto other_key = ms::read_public_key(read_file(other.pub));
    ASSERT_TRUE(other_key);
    EXPECT_EQ(r.error(), "the package was signed with key " + ms::key_id_text(other_key->key_id)
                             + ", not with the configured key " + ms::key_id_text(key().key_id));

    // Another key that claims our key id still does not verify.
    ms::PublicKey impostor = *other_key;
    // With a matching key id the id check passes, so the wrong key bytes are caught only by the
    // signature check, which gives the generic error.
    impostor.key_id = key().key_id;
    auto ours = ms::read_signature(sign(keys, package, "version:1.0.1"));
    ASSERT_TRUE(ours);
    r = ms::verify(impostor, *ours, bytes_of(read_file(package)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the package signature does not verify with the configured key");
}

TEST_F(MinisignTool, AcceptsCarriageReturnLineEnds)
{
    std::string sig_text = sign(keys, package, "version:1.0.1");
    std::string crlf;
    // Puts a carriage return before every newline, turning each line end into CRLF.
    for (char c : sig_text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    auto sig = ms::read_signature(crlf);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(ms::verify(key(), *sig, bytes_of(read_file(package))));
}

TEST(MinisignReader, RefusesMalformedPublicKeys)
{
    std::string const comment = "untrusted comment: minisign public key 50F4CBCC35EBA6BD\n";
    std::string const line = "RWS9pus1zMv0UEAPttHfiXoM6xxVrO0tjBBDhN3Kh0BwGcsj4VftNWLJ";
    // A trailing newline after the key line is optional.
    ASSERT_TRUE(ms::read_public_key(comment + line + "\n"));
    ASSERT_TRUE(ms::read_public_key(comment + line));
    struct Case {
        std::string text;
        std::string error;
    };
    // Byte counts follow from the base64 length. The full 56-character line gives 42 bytes, the
    // first 52 characters give 39, and four extra 'A's add 3 to make 45. A single carriage return
    // before a newline is accepted, but a second one is refused.
    Case const cases[] = {
        { "", "invalid minisign public key: expected 2 lines, found 0" },
        { comment, "invalid minisign public key: expected 2 lines, found 1" },
        { "comment: x\n" + line + "\n", "invalid minisign public key: the first line does not begin \"untrusted comment: \"" },
        { comment + line + "\n\n", "invalid minisign public key: unexpected text after line 2" },
        { comment + line + "\nmore", "invalid minisign public key: unexpected text after line 2" },
        { comment + line.substr(0, 52) + "\n", "invalid minisign public key: expected 42 bytes, found 39" },
        { comment + line + "AAAA\n", "invalid minisign public key: expected 42 bytes, found 45" },
        { comment + " " + line + "\n", "invalid minisign public key: invalid base64: length is not a multiple of 4" },
        { comment + "RWS9pus1zMv0UEAPttHfiXoM6xxVrO0tjBBDhN3Kh0BwGcsj4VftNWL!\n",
          "invalid minisign public key: invalid base64: unexpected character at offset 55" },
        // "ED" is a signature algorithm, never a key's.
        { comment + "RUS9pus1zMv0UEAPttHfiXoM6xxVrO0tjBBDhN3Kh0BwGcsj4VftNWLJ\n",
          "invalid minisign public key: unsupported key algorithm" },
        { comment + line + "\r\r\n", "invalid minisign public key: unexpected carriage return" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ms::read_public_key(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // The base64 entry point reports the decoder's error under the same public-key prefix.
    auto r = ms::read_public_key_base64("not base64");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid minisign public key: invalid base64: length is not a multiple of 4");
}

TEST(MinisignReader, RefusesMalformedSignatures)
{
    std::string const l1 = "untrusted comment: signature from minisign secret key\n";
    std::string const l2 = "RUS9pus1zMv0UAX+w2JucYbTmFhVyKfwUgeNhEtXeWuUY2MMu7yAsMMTxZYOWf44Ttb8N3h9rYvW0dxs+Ppvpp3BSGNd0MxpKwE=\n";
    std::string const l3 = "trusted comment: version:1.0.1\n";
    std::string const l4 = "UkdOJ+aGuD3QfX/+R7lDOT9GEXkfeT5AzYUb9M3p7z5dt0+VmLt4Tu42OcxmgkHlJNvT4J3VpVnlIoBYQd26Bw==\n";
    ASSERT_TRUE(ms::read_signature(l1 + l2 + l3 + l4));
    std::string const legacy = "RWS9pus1zMv0UAX+w2JucYbTmFhVyKfwUgeNhEtXeWuUY2MMu7yAsMMTxZYOWf44Ttb8N3h9rYvW0dxs+Ppvpp3BSGNd0MxpKwE=\n";
    // This line differs from l2 only in its second character, and read_signature maps it to the
    // Pure algorithm.
    auto pure = ms::read_signature(l1 + legacy + l3 + l4);
    ASSERT_TRUE(pure);
    EXPECT_EQ(pure->algorithm, ms::Algorithm::Pure);
    struct Case {
        std::string text;
        std::string error;
    };
    // l2's 100 characters, ending in one '=', give the required 74 bytes, and its first 96
    // characters give 72. l4's 88 characters give 64 bytes, and its first 84 give 63.
    Case const cases[] = {
        { l1 + l2 + l3, "invalid minisign signature: expected 4 lines, found 3" },
        { l1 + l2 + l3 + l4 + "\n", "invalid minisign signature: unexpected text after line 4" },
        { "untrusted: x\n" + l2 + l3 + l4, "invalid minisign signature: the first line does not begin \"untrusted comment: \"" },
        { l1 + l2 + "trusted: version:1.0.1\n" + l4,
          "invalid minisign signature: the third line does not begin \"trusted comment: \"" },
        { l1 + "RXS9pus1zMv0UAX+w2JucYbTmFhVyKfwUgeNhEtXeWuUY2MMu7yAsMMTxZYOWf44Ttb8N3h9rYvW0dxs+Ppvpp3BSGNd0MxpKwE=\n" + l3 + l4,
          "invalid minisign signature: unsupported signature algorithm" },
        { l1 + l2.substr(0, 96) + "\n" + l3 + l4, "invalid minisign signature: expected 74 bytes, found 72" },
        { l1 + l2 + l3 + l4.substr(0, 84) + "\n", "invalid minisign signature: expected 64 bytes, found 63" },
        // Unused bits of the last base64 group must be zero.
        { l1 + l2 + l3 + "UkdOJ+aGuD3QfX/+R7lDOT9GEXkfeT5AzYUb9M3p7z5dt0+VmLt4Tu42OcxmgkHlJNvT4J3VpVnlIoBYQd26Bx==\n",
          "invalid minisign signature: invalid base64: non-zero trailing bits" },
        { l1 + l2 + l3 + "UkdOJ+aGuD3QfX/+R7lDOT9GEXkfeT5AzYUb9M3p7z5dt0+VmLt4Tu42OcxmgkHlJNvT4J3VpVnlIoBYQd26B=w=\n",
          "invalid minisign signature: invalid base64: unexpected character at offset 85" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ms::read_signature(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(MinisignReader, Base64RoundTripsEveryLength)
{
    std::vector<uint8_t> bytes;
    // Covers lengths 0 through 69, so all three remainders mod 3 and their padding forms occur.
    // The output is compared with the fixtures' independent base64.
    for (int n = 0; n < 70; ++n) {
        auto encoded = ms::encode_base64(bytes);
        EXPECT_EQ(encoded, base64(std::string(bytes.begin(), bytes.end())));
        auto decoded = ms::decode_base64(encoded);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, std::string(bytes.begin(), bytes.end()));
        // The value wraps modulo 256, which varies the bytes. For example, n = 2 gives 274, stored
        // as 18.
        bytes.push_back(static_cast<uint8_t>(n * 37 + 200));
    }
    // These cover bad total length, too much padding, padding before the end, a newline inside the
    // text, and non-zero unused bits in the last group.
    for (std::string_view bad : { "=", "A===", "AA=A", "AAA", "AA==AAAA", "AA\nA", "AB==" })
        EXPECT_FALSE(ms::decode_base64(bad)) << bad;
}

TEST(SignedVersion, TrustedCommentMustNameTheOfferedVersion)
{
    struct Case {
        std::string_view comment;
        std::string_view offered;
        bool accepted;
    };
    Case const cases[] = {
        { "version:1.0.1", "1.0.1", true },
        { "timestamp:1700000000\tfile:Quenmark.tar.gz\tversion:1.0.1", "1.0.1", true },
        { "version:v1.0.1", "1.0.1", true },
        { "version:vv1.0.1\tfile:x", "1.0.1", true },
        { "version:1.0.1-rc.1", "1.0.1-rc.1", true },
        { "version:1.0.1+build.7", "1.0.1+build.7", true },
        { "version:1.0.2", "1.0.1", false },
        { "file:x\tversion:1.0.2", "1.0.1", false },
        { "version:1.0.1-rc.1", "1.0.1", false },
        { "version:1.0.1+build.7", "1.0.1", false },
        // Not a semantic version on one side: the texts must match byte for byte.
        { "version:1.0", "1.0", true },
        { "version:1.0", "1.0.0", false },
        { "version:", "1.0.1", false },
        // Every version part must agree.
        { "version:1.0.1\tversion:1.0.2", "1.0.1", false },
        // "version:" must begin the part.
        { "minversion:1.0.1", "1.0.1", false },
        { " version:1.0.1", "1.0.1", false },
        // No version at all: an old signed package must not pass as a newer one.
        { "timestamp:1700000000\tfile:Quenmark.tar.gz", "1.0.1", false },
        { "", "1.0.1", false },
    };
    // Only acceptance is compared here; the two messages after the loop pin the wording for a
    // mismatched version and for a missing version.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(bool(ms::check_signed_version(c.comment, c.offered)), c.accepted);
    }
    // A mismatch names both the signed and the offered version, while a comment with no version
    // part gets its own message.
    EXPECT_EQ(ms::check_signed_version("version:1.0.2", "1.0.1").error(),
              "the package is signed as version 1.0.2, but the feed offers version 1.0.1");
    EXPECT_EQ(ms::check_signed_version("file:x", "1.0.1").error(),
              "the package signature's trusted comment names no version");
}
