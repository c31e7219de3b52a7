/*
 * Collects the machine's identity and hardware description on Linux from /sys, /proc, the network
 * interface list, uname and the locale environment. The machine id mixes the first Ethernet
 * adapter's address with the root file system's id, and the adapter lists pair each adapter's
 * hardware address with its IPv4 address. The OS code and the processor, memory and video card
 * descriptions are each computed on first use under a std::call_once and kept for the life of the
 * process, so later calls return the same values even if the hardware or environment changes.
 * Unreadable files give empty text or zero, not errors.
 */
#include "stats/MachineInfo.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <vector>

namespace {

constexpr int kArpEthernet = 1;
constexpr uint64_t kKibibyte = 1024;

// Only the first line is returned, without its newline; a missing or unreadable file gives an
// empty string.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whitespace-only input gives an empty string.
std::string Trimmed(std::string s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Adapters under /sys/class/net in the order of their interface numbers.
std::vector<std::string> AdaptersByIndex() {
    // An adapter whose ifindex cannot be read gets 0 from atoi and sorts first; equal indices fall
    // back to name order, because pairs compare element by element.
    std::vector<std::pair<int, std::string>> found;
    if (DIR* d = ::opendir("/sys/class/net")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string name = e->d_name;
            found.emplace_back(std::atoi(ReadFirstLine("/sys/class/net/" + name + "/ifindex").c_str()), name);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(f.second);
    return names;
}

// An all-zero address counts as no address, so such an adapter is never chosen.
bool ParseMac(const std::string& text, unsigned char (&mac)[6]) {
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    bool any = false;
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<unsigned char>(v[i]);
        any = any || mac[i] != 0;
    }
    return any;
}

// The first Ethernet adapter backed by a device; without one, the first Ethernet
// adapter with an address at all (a container's virtual one); else zeros.
void FirstAdapterAddress(unsigned char (&mac)[6]) {
    // Zeroed first so the result is defined when no adapter qualifies.
    std::memset(mac, 0, sizeof mac);
    unsigned char fallback[6] = {};
    bool haveFallback = false;
    for (const std::string& name : AdaptersByIndex()) {
        const std::string base = "/sys/class/net/" + name;
        if (std::atoi(ReadFirstLine(base + "/type").c_str()) != kArpEthernet)
            continue;
        unsigned char m[6];
        if (!ParseMac(ReadFirstLine(base + "/address"), m))
            continue;
        // Adapters are tried in interface-number order, and the first one with a device entry wins
        // over any fallback found earlier.
        if (std::ifstream(base + "/device/uevent").good()) {
            std::memcpy(mac, m, sizeof mac);
            return;
        }
        if (!haveFallback) {
            std::memcpy(fallback, m, sizeof fallback);
            haveFallback = true;
        }
    }
    std::memcpy(mac, fallback, sizeof mac);
}

// Folds the 64-bit f_fsid to 32 bits by xoring its halves, e.g. 0x0000000100000002 gives
// 0x00000003; 0 when statvfs fails.
uint32_t RootFileSystemIdentity() {
    struct statvfs st {};
    if (::statvfs("/", &st) != 0)
        return 0;
    const uint64_t id = st.f_fsid;
    return static_cast<uint32_t>(id ^ (id >> 32));
}

std::string Machine() {
    struct utsname u {};
    return ::uname(&u) == 0 ? u.machine : "";
}

std::string Locale() {
    // LC_ALL is checked before LC_CTYPE and LC_CTYPE before LANG; empty values are skipped.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return "C";
}

// key -> values of /proc/cpuinfo, one map per processor listed.
std::vector<std::map<std::string, std::string>> CpuInfo() {
    // Starts with one map. A blank line opens a new map only when the current one has entries, so
    // runs of blank lines add no empty maps, and an empty last map is dropped. A repeated key
    // overwrites the earlier value.
    std::vector<std::map<std::string, std::string>> cpus(1);
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (Trimmed(line).empty()) {
            if (!cpus.back().empty())
                cpus.emplace_back();
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        cpus.back()[Trimmed(line.substr(0, colon))] = Trimmed(line.substr(colon + 1));
    }
    if (cpus.back().empty())
        cpus.pop_back();
    return cpus;
}

std::string ArchitectureName(const std::string& machine) {
    if (machine == "x86_64")
        return "x64";
    // Matches four-letter names such as "i386" or "i686".
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
        return "x86";
    if (machine == "ia64")
        return "Itanium-based systems";
    if (platform::StartsWithNoCase(machine, "ppc"))
        return "PowerPC";
    if (platform::StartsWithNoCase(machine, "mips"))
        return "MIPS";
    if (platform::StartsWithNoCase(machine, "alpha"))
        return "Alpha";
    // Any other machine, e.g. "aarch64", is reported as "Error".
    return "Error";
}

// Each field is written only inside the call_once of its own flag, so readers after that call see
// it complete.
struct Caches {
    std::once_flag osOnce, cpuOnce, memoryOnce, videoOnce;
    std::string os;
    Json::Value cpu{Json::arrayValue};
    Json::Value memory{Json::arrayValue};
    Json::Int64 memoryTotal = 0;
    Json::Value video{Json::arrayValue};
};

Caches& Cache() {
    // Heap-allocated and never deleted, so it stays valid even for calls made during static
    // destruction.
    static Caches* c = new Caches;
    return *c;
}

} // namespace

// The serial's bytes are added to the address bytes, wrapping at 256. Example: serial 0x04030201
// with address 10:20:30:40:50:60 gives s0=01, s1=02, s2=03, s3=04 and id bytes 13 20 34 41 50 63
// 01 02, so the text is "1320344150630102".
std::string MachineInfo::MachineIdOf(uint32_t serial, const unsigned char (&m)[6]) {
    const unsigned char s0 = serial & 0xff, s1 = (serial >> 8) & 0xff, s2 = (serial >> 16) & 0xff,
                        s3 = (serial >> 24) & 0xff;
    const unsigned char id[8] = {static_cast<unsigned char>(m[0] + s2),
                                 m[1],
                                 static_cast<unsigned char>(m[2] + s3),
                                 static_cast<unsigned char>(m[3] + s0),
                                 m[4],
                                 static_cast<unsigned char>(m[5] + s2),
                                 s0,
                                 s1};
    // Sixteen hex digits and the terminator fill the 17 bytes exactly.
    char text[17];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4],
                  id[5], id[6], id[7]);
    return text;
}

std::string MachineInfo::MachineId() {
    unsigned char mac[6];
    FirstAdapterAddress(mac);
    return MachineIdOf(RootFileSystemIdentity(), mac);
}

void MachineInfo::AdapterLists(std::string& macList, std::string& ipList) {
    macList.clear();
    ipList.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;
    // Adapters are listed in the order of their first link-layer entry. Interfaces with only an
    // IPv4 entry are left out, and only the first IPv4 address of each interface is kept.
    std::vector<std::string> order;
    std::map<std::string, std::string> macs, ips;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        const std::string name = a->ifa_name;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // Only 6-byte link addresses count, and only the first link-layer entry of each name.
            if (ll->sll_halen != 6 || macs.count(name))
                continue;
            char text[18];
            std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", ll->sll_addr[0],
                          ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                          ll->sll_addr[5]);
            macs[name] = text;
            order.push_back(name);
        } else if (a->ifa_addr->sa_family == AF_INET && !ips.count(name)) {
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                ips[name] = text;
        }
    }
    ::freeifaddrs(list);
    for (const std::string& name : order) {
        if (!macList.empty()) {
            macList += ";";
            ipList += ";";
        }
        macList += macs[name];
        ipList += ips.count(name) ? ips[name] : "0.0.0.0";
    }
}

// Result is kLinuxOsPrefix, then "64" or "32" by the machine's word size, then a digit: '0' for
// Chinese locales, '1' for C, POSIX or the listed language codes, '2' otherwise. Example: "x86_64"
// with "en_US.UTF-8" is lowered to "en_us.utf-8", where "en" is followed by '_', so the result
// ends in "641".
std::string MachineInfo::OsCodeOf(const std::string& machine, const std::string& locale) {
    static const char* const kWordSize64[] = {"x86_64",      "aarch64", "ppc64",  "ppc64le",
                                              "s390x",       "riscv64", "mips64", "ia64",
                                              "loongarch64", "sparc64", "alpha"};
    bool wide = false;
    for (const char* m : kWordSize64)
        wide = wide || machine == m;
    const std::string lang = platform::AsciiLowered(locale);
    char digit = '2';
    if (platform::StartsWithNoCase(lang, "zh"))
        digit = '0';
    else if (lang == "c" || lang == "posix" || platform::StartsWithNoCase(lang, "c.") || [&] {
                 for (const char* western :
                      {"en", "de", "fr", "es", "it", "pt", "nl", "da", "sv", "nb", "nn",
                       "no", "fi", "is", "ca", "eu", "gl", "ga", "af", "id", "ms", "sw"})
                     if (lang.rfind(western, 0) == 0 &&
                         (lang.size() == 2 || lang[2] == '_' || lang[2] == '.'))
                         return true;
                 return false;
             }())
        digit = '1';
    return std::string(kLinuxOsPrefix) + (wide ? "64" : "32") + digit;
}

std::string MachineInfo::OsCode() {
    Caches& c = Cache();
    // Computed on the first call only; a later change of the locale variables has no effect.
    std::call_once(c.osOnce, [&] { c.os = OsCodeOf(Machine(), Locale()); });
    return c.os;
}

void MachineInfo::AddProcessorInfo(Json::Value& event) {
    Caches& c = Cache();
    std::call_once(c.cpuOnce, [&] {
        const std::string arch = ArchitectureName(Machine());
        std::set<std::string> packages;
        // One entry per physical package: logical processors that share a "physical id" collapse
        // into the first one listed. When no "physical id" is given, every processor counts as
        // package "0", so a single entry results.
        for (auto& cpu : CpuInfo()) {
            const std::string package = cpu.count("physical id") ? cpu["physical id"] : "0";
            if (!packages.insert(package).second)
                continue;
            Json::Value o(Json::objectValue);
            std::string name = cpu.count("model name") ? cpu["model name"] : "";
            // "Processor" and "cpu" are the name keys that some non-x86 cpuinfo formats use
            // instead of "model name".
            if (name.empty())
                name = cpu.count("Processor") ? cpu["Processor"] : (cpu.count("cpu") ? cpu["cpu"] : "");
            o["CPU_Name"] = name;
            o["CPU_Manufacturer"] = cpu.count("vendor_id")
                                        ? cpu["vendor_id"]
                                        : (cpu.count("CPU implementer") ? cpu["CPU implementer"] : "");
            o["CPU_Type"] = "Central Processor";
            o["CPU_Architecture"] = arch;
            c.cpu.append(o);
        }
    });
    event["CPU"] = c.cpu;
}

void MachineInfo::AddMemoryInfo(Json::Value& event) {
    Caches& c = Cache();
    std::call_once(c.memoryOnce, [&] {
        std::ifstream in("/proc/meminfo");
        std::string key;
        uint64_t kib = 0;
        std::string unit;
        // Each line gives a key and a number, and the rest of the line (the unit) is discarded.
        // MemTotal is in kB and is converted to bytes; if it is absent, the total stays 0.
        while (in >> key >> kib) {
            std::getline(in, unit);
            if (key == "MemTotal:") {
                c.memoryTotal = static_cast<Json::Int64>(kib * kKibibyte);
                break;
            }
        }
        // Memory modules are known to the firmware tables only, which only the
        // administrator may read; the array stays empty then.
    });
    event["Memory"] = c.memory;
    event["Memory_Total_Capacity"] = c.memoryTotal;
}

void MachineInfo::AddVideoCardInfo(Json::Value& event) {
    Caches& c = Cache();
    std::call_once(c.videoOnce, [&] {
        std::vector<std::string> cards;
        if (DIR* d = ::opendir("/sys/class/drm")) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                // Takes "card0" but not connector entries such as "card0-HDMI-A-1" or render
                // nodes.
                if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos)
                    cards.push_back(name);
            }
            ::closedir(d);
        }
        // The sort is textual, so "card10" comes before "card2".
        std::sort(cards.begin(), cards.end());
        struct utsname u {};
        const std::string kernel = ::uname(&u) == 0 ? u.release : "";
        for (const std::string& card : cards) {
            const std::string dev = "/sys/class/drm/" + card + "/device";
            std::string driver;
            std::ifstream uevent(dev + "/uevent");
            for (std::string line; std::getline(uevent, line);)
                if (line.rfind("DRIVER=", 0) == 0)
                    driver = line.substr(7);
            const std::string vendor = ReadFirstLine(dev + "/vendor"),
                              device = ReadFirstLine(dev + "/device");
            Json::Value o(Json::objectValue);
            // The driver name is used, or the card name when the uevent file has no DRIVER line;
            // the sysfs vendor and device ids follow in brackets when either is present.
            std::string name = driver.empty() ? card : driver;
            if (!vendor.empty() || !device.empty())
                name += " [" + vendor + ":" + device + "]";
            o["Video_Card_Name"] = name;
            const std::string vram = ReadFirstLine(dev + "/mem_info_vram_total");
            // The VRAM file exists only for some drivers; when it is missing, atoll of the empty
            // text gives 0.
            o["Video_Card_Memory_Capacity"] = static_cast<Json::Int64>(std::atoll(vram.c_str()));
            std::string version = driver.empty() ? "" : ReadFirstLine("/sys/module/" + driver + "/version");
            // Falls back to the kernel release when the driver has no module version file.
            o["Video_Card_Driver_Version"] = version.empty() ? kernel : version;
            c.video.append(o);
        }
    });
    event["Video_Card"] = c.video;
}
