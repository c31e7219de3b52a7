/*
 * Sets up a packed program end to end for a test. Serve must run first: it writes the package
 * files, records their names and starts nginx on them. Pack then writes deploy.json from a
 * Deployment, turning server paths into URLs on that nginx's port, and runs the pack tool to
 * produce the packed copy. Start launches that copy as a process, so it needs a successful Pack
 * before it.
 */
#include "support/PackedProgram.h"

#include <json/json.h>

#include <filesystem>
#include <utility>

namespace testsupport {

PackedProgram::PackedProgram(const TempDir& dir, std::string packTool)
    : dir_(dir), packTool_(std::move(packTool)) {}

bool PackedProgram::Serve(const Names& names, const Names& contents, const std::string& extraLocations) {
    // Kept for Pack, which lists the files in this same order.
    names_ = names;
    std::filesystem::create_directories(PackageFolder());
    // names[i] is paired with contents[i]; exactly kFiles files are written.
    for (int i = 0; i < kFiles; ++i)
        WriteFile(PackageFolder() + "/" + names[i], contents[i]);
    return nginx_.Start(PackageFolder(), dir_.file("nginx"), extraLocations);
}

std::string PackedProgram::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path;
}

ProgramResult PackedProgram::Pack(const std::string& program, const Deployment& deployment) {
    auto full = [this](const std::string& p) {
        return p.rfind("http://", 0) == 0 || p.rfind("https://", 0) == 0 ? p : Url(p);
    };
    Json::Value d;
    d["resourceList"] = full(deployment.resourceList);
    if (!deployment.resourceListCa.empty())
        d["resourceListCa"] = deployment.resourceListCa;
    for (const std::string& name : names_) {
        Json::Value f;
        // With files "/" and name "a.bin", this gives Url("/a.bin"), or fileServer + "/a.bin" when
        // fileServer is set.
        f["url"] = deployment.fileServer.empty() ? Url(deployment.files + name)
                                                 : deployment.fileServer + deployment.files + name;
        f["name"] = name;
        f["path"] = "package/" + name;
        d["files"].append(f);
    }
    // A zero or empty setting leaves the key out, so the tool's default applies.
    if (deployment.pieceLength != 0)
        d["pieceLength"] = deployment.pieceLength;
    // Each list holds the one URL given.
    d["statistics"]["submitUrls"].append(full(deployment.submit));
    d["statistics"]["batchSubmitUrls"].append(full(deployment.batchSubmit));
    if (!deployment.version.empty())
        d["version"] = deployment.version;
    for (const std::string& tracker : deployment.trackers)
        d["trackers"].append(tracker);
    WriteFile(dir_.file("deploy.json"), Json::writeString(Json::StreamWriterBuilder(), d));

    // Start runs whatever path is stored here, so Start is only meaningful after a successful
    // Pack.
    packed_ = dir_.file(std::filesystem::path(program).filename());
    std::filesystem::create_directories(dir_.file("pack"));
    // The tool runs with pack/ as its working folder, which keeps any stray output there.
    return RunProgram(
        {packTool_, "--deployment", dir_.file("deploy.json"), "--program", program, "--output", packed_},
        dir_.file("pack"));
}

std::unique_ptr<RunningProgram> PackedProgram::Start(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env,
                                                     const std::string& folder,
                                                     const std::string& name) const {
    std::vector<std::string> argv = {packed_};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<RunningProgram>(argv, EnvironmentWith(env), folder, name);
}

} // namespace testsupport
