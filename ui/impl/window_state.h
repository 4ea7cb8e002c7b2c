// What the toolkit keeps for each window, found by handle. Main thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "ui/window.h"

namespace ui {

class CPaintManagerUI;

struct WindowState {
    HWND hwnd = nullptr;
    CWindowWnd* wnd = nullptr;
    SDL_Window* sdl = nullptr;
    HWND owner = nullptr;
    UINT style = 0;
    UINT classStyle = 0;
    bool visible = false;
    bool minimised = false;
    bool maximised = false;
    bool enabled = true;
    SIZE client;     // in logical units
    POINT minTrack;  // 0: unbounded
    POINT maxTrack;
    std::vector<RECT> dirty;     // waiting for WM_PAINT
    std::vector<RECT> painting;  // what the current WM_PAINT paints
    CPaintManagerUI* manager = nullptr;
};

// Creates, finds and removes window records; also reaches CWindowWnd's handle.
class WindowRegistry {
  public:
    static WindowState& Add(CWindowWnd* wnd);
    static WindowState* Find(HWND hwnd);
    static WindowState* FindSdl(Uint32 windowId);
    static void Remove(HWND hwnd);
    static std::vector<HWND> All();
    // The window object loses its handle and hears the last of it.
    static void Finish(CWindowWnd& wnd, HWND hwnd);
};

// Adds `rect` (client units) to the window's invalid parts.
void AddDirty(WindowState& state, const RECT& rect);
// Takes the invalid parts for the WM_PAINT being sent.
void BeginPaint(WindowState& state);

// Applies the window's client size in logical units to SDL and sends WM_SIZE
// when it changed.
void SetClientSize(WindowState& state, int cx, int cy);
// SDL reported a new size in pixels.
void OnSdlResized(WindowState& state, int pixelWidth, int pixelHeight);
// The minimise state changed, by us or by the window manager.
void SetMinimised(WindowState& state, bool minimised);

}  // namespace ui

namespace ui {

// What SDL's hit test asks for a point in pixels of the window: WM_NCHITTEST
// of the window procedure, HTCAPTION as draggable.
SDL_HitTestResult HitTestWindow(HWND hwnd, const SDL_Point& pixels);

// Timers of the loop (event_loop.cpp).
void RemoveTimers(HWND hwnd);

}  // namespace ui
