#pragma once
// On a fatal signal (a bad memory access, an illegal instruction, an arithmetic fault,
// an abort) writes a short report with the signal, the thread and a backtrace to
// "YYYY-MM-DD-hh-mm-ss-mmm-NN.dmp" (local time, milliseconds and a number below 100)
// and then lets the signal end the process. The handler uses only calls that are safe
// in a signal handler and runs once; a fault inside it ends the process at once.
#include <string>

class CrashReport {
public:
    // Installs the handler for the whole process; later calls do nothing. Reports go
    // to folder, the current directory when it is empty.
    static void Install(const std::string& folder = "");
    // The report name for a moment: local time fields and the number below 100.
    static std::string FileName(int year, int month, int day, int hour, int minute, int second,
                                int millisecond, int number);
};
