// Times the resource list reader and the statistics batch on the largest inputs the
// program accepts: a document at its size bound full of mirror addresses, an ordinary
// list, and a full batch of events. scripts/bench-resources.sh runs it.
//
//   resource_bench [--passes N] FOLDER
//
// Prints one line per case: name, best milliseconds, and what was read or built.
#include "res/ResourceList.h"
#include "res/ResourceListDocument.h"
#include "stats/CDataStatisticsImp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Runs work the given number of times and returns the fastest pass in milliseconds, timed on the
// steady clock. Keeping the minimum means a one-off stall in a single pass does not skew the
// figure.
double BestMs(int passes, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < passes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

std::string List(int resources, int ipsEach, size_t padTo) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><project><configs><p2p-switch>on</p2p-switch>"
        "</configs><resources>";
    for (int r = 0; r < resources; ++r) {
        xml += "<resource id=\"" + std::to_string(r + 1) + "\" task=\"http://dl.example/p/file" +
               std::to_string(r % 4) +
               "\"><cdn id=\"1\" name=\"n\" middle-dir=\"/m/\" file-name=\"f\" open=\"true\">";
        for (int i = 0; i < ipsEach; ++i)
            xml += "<ip>10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) +
                   ":8080</ip>";
        xml += "</cdn></resource>";
    }
    xml += "</resources>";
    // The padding adds padTo - size - 20 filler bytes plus 7 comment-marker bytes, and the closing
    // tag adds 10 more, so the result is padTo - 3 bytes.
    if (xml.size() + 20 < padTo)
        xml += "<!--" + std::string(padTo - xml.size() - 20, 'x') + "-->";
    return xml + "</project>";
}

} // namespace

int main(int argc, char** argv) {
    int passes = 5;
    int arg = 1;
    // --passes is recognised only as the first argument. A non-numeric or zero count becomes 1, so
    // BestMs always runs at least one pass.
    if (arg + 1 < argc && std::strcmp(argv[arg], "--passes") == 0) {
        passes = std::max(1, std::atoi(argv[arg + 1]));
        arg += 2;
    }
    if (arg >= argc) {
        std::fprintf(stderr, "usage: resource_bench [--passes N] FOLDER\n");
        return 2;
    }
    const std::string folder = argv[arg];

    // These are the same four URLs that List writes into each resource's task attribute.
    ResourceList::Targets targets;
    for (int i = 0; i < 4; ++i)
        targets.packageUrls[i] = "http://dl.example/p/file" + std::to_string(i);

    const std::string ordinary = List(4, 2, 0);
    // Four resources with 20000 addresses each, padded up to just under the document size bound.
    const std::string bound = List(4, 20000, ResourceListDocument::kMaxDocumentBytes);
    for (const auto& [name, text] :
         {std::pair<const char*, const std::string*>{"ordinary-list", &ordinary},
          std::pair<const char*, const std::string*>{"list-at-size-bound", &bound}}) {
        size_t mirrors = 0;
        // Every pass parses and plans anew. mirrors is reset inside the pass, so the printed count
        // comes from one pass, not a sum over all passes.
        const double ms = BestMs(passes, [&] {
            const ResourceList::Plan plan =
                ResourceList::PlanMirrors(ResourceListDocument::Parse(*text), targets);
            mirrors = 0;
            for (const auto& file : plan)
                mirrors += file.size();
        });
        std::printf("%-20s %9.2f ms  %zu bytes, %zu mirrors planned\n", name, ms, text->size(), mirrors);
    }

    // The ini file is written once, before timing starts, and every pass's client reads it through
    // SetConfigFile.
    const std::string ini = folder + "/resource_bench.ini";
    std::ofstream(ini) << "[SubmitEventDownload]\nInputDataKeyWord=DVersion;GameID;GVersion;AppVersion\n"
                          "SubmitDataKeyWord=MachId;Mac;OS\n";
    // The body begins with a comma, carries an escaped quote and backslash in Filename, and ends
    // with a 200-byte error message.
    const std::string body =
        ",\"DVersion\":\"1.8\",\"GameID\":\"39\",\"AppVersion\":\"1.0.3\",\"GVersion\":\"10.1.1.7\","
        "\"Filename\":\"main \\\"zip\\\\\",\"Errormsg\":\"" +
        std::string(200, 'e') + "\"";
    size_t bytes = 0;
    const double ms = BestMs(passes, [&] {
        // A fresh client is made in every pass, so each pass adds kAddLimit events starting from
        // an empty state.
        CDataStatisticsImp client;
        client.SetConfigFile(ini.c_str());
        for (int i = 0; i < CDataStatisticsImp::kAddLimit; ++i) {
            // Only the first event asks for the processor and memory flags.
            int flag = i == 0 ? CDataStatisticsImp::kFlagProcessor | CDataStatisticsImp::kFlagMemory : 0;
            client.AddEvent("11050000", body.c_str(), &flag);
        }
        bytes = client.BuildBatch().size();
    });
    std::printf("%-20s %9.2f ms  %d events, %zu bytes posted\n", "statistics-batch", ms,
                CDataStatisticsImp::kAddLimit, bytes);
    return 0;
}
