#include "XInputFaker.h"

#include <dlfcn.h>

#include <chrono>
#include <thread>

namespace windowtest {

namespace {

using OpenDisplayFn = void* (*)(const char*);
using CloseDisplayFn = int (*)(void*);
using SyncFn = int (*)(void*, int);
using KeysymToKeycodeFn = unsigned char (*)(void*, unsigned long);
using FakeMotionFn = int (*)(void*, int, int, int, unsigned long);
using FakeButtonFn = int (*)(void*, unsigned, int, unsigned long);
using FakeKeyFn = int (*)(void*, unsigned, int, unsigned long);
using QueryExtensionFn = int (*)(void*, int*, int*, int*, int*);

template <typename Fn> Fn Symbol(void* lib, const char* name) {
    return lib ? reinterpret_cast<Fn>(::dlsym(lib, name)) : nullptr;
}

void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

} // namespace

XInputFaker::XInputFaker(const std::string& display) {
    x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    auto open = Symbol<OpenDisplayFn>(x11_, "XOpenDisplay");
    auto query = Symbol<QueryExtensionFn>(xtst_, "XTestQueryExtension");
    if (!open || !query || !Symbol<FakeButtonFn>(xtst_, "XTestFakeButtonEvent"))
        return;
    display_ = open(display.c_str());
    int a, b, c, d;
    if (display_ && !query(display_, &a, &b, &c, &d)) {
        Symbol<CloseDisplayFn>(x11_, "XCloseDisplay")(display_);
        display_ = nullptr;
    }
}

XInputFaker::~XInputFaker() {
    if (display_)
        Symbol<CloseDisplayFn>(x11_, "XCloseDisplay")(display_);
    if (xtst_)
        ::dlclose(xtst_);
    if (x11_)
        ::dlclose(x11_);
}

void XInputFaker::Sync() {
    Symbol<SyncFn>(x11_, "XSync")(display_, 0);
    Pause();
}

void XInputFaker::MoveTo(int x, int y) {
    if (!display_)
        return;
    Symbol<FakeMotionFn>(xtst_, "XTestFakeMotionEvent")(display_, -1, x, y, 0);
    Sync();
}

void XInputFaker::Click(int x, int y) {
    if (!display_)
        return;
    MoveTo(x, y);
    auto button = Symbol<FakeButtonFn>(xtst_, "XTestFakeButtonEvent");
    button(display_, 1, 1, 0);
    Sync();
    button(display_, 1, 0, 0);
    Sync();
}

void XInputFaker::Key(unsigned long keysym) {
    if (!display_)
        return;
    const unsigned code = Symbol<KeysymToKeycodeFn>(x11_, "XKeysymToKeycode")(display_, keysym);
    auto key = Symbol<FakeKeyFn>(xtst_, "XTestFakeKeyEvent");
    key(display_, code, 1, 0);
    Sync();
    key(display_, code, 0, 0);
    Sync();
}

} // namespace windowtest
