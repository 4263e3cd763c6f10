// The command-line signer that produces the manifest's digest and signature fields.
#include "crypto/verify.hpp"

#include "common/signing.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Result of one shell command: the child's exit code, or -1 when popen fails or the child did not
// exit normally, and all it wrote to the pipe.
struct Run {
    int status;
    std::string out;
};

// Runs the command through the shell and reads its output to end of stream before pclose, so the
// child never blocks on a full pipe; callers append 2>&1 so error text also lands in out.
Run run(std::string const& command)
{
    Run result { -1, {} };
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct TempDir {
    // The process id in the name keeps concurrent test processes apart; the constructor first
    // removes anything left under the same name, and the destructor removes the directory with its
    // contents.
    fs::path path = fs::temp_directory_path() / ("quenmark-sign-tool-" + std::to_string(getpid()));
    TempDir() { fs::remove_all(path), fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

// The value of `"name": "value"` in the tool's output.
std::string field(std::string const& json, std::string const& name)
{
    // Matches only the spacing the tool prints, one space after the colon; a missing key or a
    // value with no closing quote gives an empty string, which then fails the comparisons below.
    std::string const key = "\"" + name + "\": \"";
    size_t start = json.find(key);
    if (start == std::string::npos)
        return {};
    start += key.size();
    size_t end = json.find('"', start);
    return end == std::string::npos ? std::string() : json.substr(start, end - start);
}

TEST(SignBundleTool, PrintsManifestFieldsThatVerify)
{
    TempDir dir;
    std::string bytes(70'000, '\0');
    // A fixed pattern so failures reproduce; the i / 251 term shifts the sequence so it does not
    // repeat every 256 bytes as i * 7 alone would.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    auto const archive = dir.path / "bundle.zip";
    std::ofstream(archive, std::ios::binary) << bytes;
    std::string const tool = std::string(QUENMARK_SOURCE_DIR) + "/tools/sign-bundle";

    // With only the archive argument the tool signs with the development key, so its fields must
    // equal what the signing helpers compute and must verify under the development public key.
    auto const with_dev_key = run(tool + " '" + archive.string() + "' 2>&1");
    ASSERT_EQ(with_dev_key.status, 0) << with_dev_key.out;
    EXPECT_TRUE(with_dev_key.out.starts_with("{\n  \"sha256\": \"")) << with_dev_key.out;
    EXPECT_EQ(field(with_dev_key.out, "sha256"), signing::sha256_hex(bytes));
    EXPECT_EQ(field(with_dev_key.out, "signature"), signing::sign_hex(bytes));
    auto verified = crypto::testing::verify_bundle_with_key(bytes, field(with_dev_key.out, "sha256"),
                                                            field(with_dev_key.out, "signature"),
                                                            signing::public_key_hex());
    EXPECT_TRUE(verified) << verified.error();

    // A fresh key is written to PEM and passed as a second argument; verification uses the public
    // key read back from the same file.
    auto const pem = dir.path / "other.pem";
    signing::write_new_key_pem(pem);
    auto const with_other_key = run(tool + " '" + archive.string() + "' '" + pem.string() + "' 2>&1");
    ASSERT_EQ(with_other_key.status, 0) << with_other_key.out;
    verified = crypto::testing::verify_bundle_with_key(bytes, field(with_other_key.out, "sha256"),
                                                       field(with_other_key.out, "signature"),
                                                       signing::public_key_hex(pem));
    EXPECT_TRUE(verified) << verified.error();

    // A missing archive, and an archive given where the key file belongs, must both end with a
    // nonzero status.
    EXPECT_NE(run(tool + " '" + (dir.path / "missing.zip").string() + "' 2>&1").status, 0);
    EXPECT_NE(run(tool + " '" + archive.string() + "' '" + archive.string() + "' 2>&1").status, 0);
}

}
