/*
 * Builds what the network tests serve: zip archives from name and content pairs, an engine archive
 * whose Node server answers with its version, manifest JSON, and seed bundle folders. publish ties
 * these together by storing an archive on the distribution server and writing a manifest whose
 * URL, digest, signature and size all come from that same archive text.
 */
#include "net_fixture.hpp"

#include "common/signing.hpp"
#include "zip_builder.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace net_test {

std::string make_zip(std::vector<std::pair<std::string, std::string>> const& files)
{
    std::vector<test_zip::Entry> entries;
    for (auto const& [name, data] : files)
        entries.push_back(test_zip::file(name, data));
    auto bytes = test_zip::make_zip(entries);
    // Archives travel as std::string so they can be served and compared as text; entries keep the
    // given order.
    return std::string(bytes.begin(), bytes.end());
}

std::string engine_zip(std::string const& version)
{
    std::string server_js = "const http = require('http');\n"
                            "const port = Number(process.env.PORT || 47241);\n"
                            "http.createServer((req, res) => {\n"
                            "  res.writeHead(req.url === '/healthz' ? 200 : 404);\n"
                            "  res.end('" + version + "');\n"
                            "}).listen(port, process.env.HOSTNAME || '127.0.0.1');\n";
    return make_zip({ { "server.js", server_js }, { "VERSION", version + "\n" }, { "public/index.html", "<p>" + version + "</p>\n" } });
}

std::string manifest_json(bundle_manager::OtaManifest const& m)
{
    // ordered_json keeps insertion order, and absent optional fields are left out entirely.
    nlohmann::ordered_json j;
    j["version"] = m.version;
    if (m.min_app_version)
        j["minAppVersion"] = *m.min_app_version;
    j["url"] = m.url;
    j["sha256"] = m.sha256;
    j["signature"] = m.signature;
    if (m.size)
        j["size"] = *m.size;
    return j.dump(2) + "\n";
}

void write_seed(fs::path const& resources, std::string const& version_text, std::string const& zip)
{
    auto dir = resources / "seed-bundle";
    fs::create_directories(dir);
    std::ofstream(dir / "version", std::ios::binary) << version_text;
    std::ofstream(dir / "bundle.zip", std::ios::binary) << zip;
}

std::string slurp(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bundle_manager::OtaManifest NetTest::publish(std::string const& version, std::string const& zip,
                                             std::optional<std::string> min_app_version)
{
    std::string rel = "bundles/" + version + ".zip";
    server->put_file(rel, zip);
    // The size is the archive's byte count, so it matches what the server sends.
    bundle_manager::OtaManifest m { version,           std::move(min_app_version), server->url("/" + rel),
                                    signing::sha256_hex(zip), signing::sign_hex(zip), zip.size() };
    put_manifest(m);
    return m;
}

}
