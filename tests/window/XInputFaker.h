#pragma once
// Pointer and key input into a real X server through its XTEST extension, as a player
// would give it. The X libraries are opened at run time (their headers need not be
// installed); Usable() is false when they or the extension are missing.
#include <string>

namespace windowtest {

class XInputFaker {
public:
    explicit XInputFaker(const std::string& display);
    ~XInputFaker();
    XInputFaker(const XInputFaker&) = delete;
    XInputFaker& operator=(const XInputFaker&) = delete;

    bool Usable() const { return display_ != nullptr; }
    void Click(int x, int y);
    void MoveTo(int x, int y);
    // keysym as X names it (XK_Down 0xff54, XK_Return 0xff0d, XK_space 0x20, XK_Tab 0xff09).
    void Key(unsigned long keysym);

private:
    void Sync();

    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    void* display_ = nullptr;
};

} // namespace windowtest
