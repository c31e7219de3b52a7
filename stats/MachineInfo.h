#pragma once
// What the statistics events say about the machine: an id made from the root file
// system and the first network adapter, the adapters' addresses, an operating-system
// code and, on request, descriptions of processors, memory and video cards. Texts that
// cannot change during a run are read once.
#include <json/value.h>

#include <string>

class MachineInfo {
public:
    // The three-digit code that stands for Linux in the operating-system code. The
    // codes of other systems are 5xx and 6xx, and 999 for an unknown one.
    static constexpr const char* kLinuxOsPrefix = "901";

    // 16 upper-case hexadecimal digits.
    static std::string MachineId();
    // Hardware addresses ("xx-xx-xx-xx-xx-xx") and first IPv4 addresses of the network
    // adapters other than loopback, each list joined by ";".
    static void AdapterLists(std::string& macList, std::string& ipList);
    // kLinuxOsPrefix, "64" or "32" for the processor's word size, and a language digit:
    // 0 for a Chinese locale, 1 for English and the western European ones (and C), 2
    // for any other.
    static std::string OsCode();
    // Member "CPU": one object per processor package.
    static void AddProcessorInfo(Json::Value& event);
    // Members "Memory" (modules, when the system tells them) and "Memory_Total_Capacity".
    static void AddMemoryInfo(Json::Value& event);
    // Member "Video_Card": one object per display device.
    static void AddVideoCardInfo(Json::Value& event);

    // For tests: the id's inputs, the file system identity (32 bits) and the address.
    static std::string MachineIdOf(uint32_t volumeSerial, const unsigned char (&mac)[6]);
    static std::string OsCodeOf(const std::string& machine, const std::string& locale);
};
