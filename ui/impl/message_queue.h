// The loop's queue: messages posted from any thread, and the latest control
// changes that worker threads asked for. One mutex guards both, so a change
// posted before a message is always taken with or before that message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ui/messages.h"
#include "ui/window.h"

namespace ui {

class CControlUI;
class CPaintManagerUI;

struct PostedMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

enum class UpdateKind { Text, Value, Visible };

struct ControlUpdate {
    CPaintManagerUI* manager = nullptr;
    CControlUI* control = nullptr;
    UpdateKind kind = UpdateKind::Text;
    std::u16string text;
    int value = 0;
};

class MessageQueue {
  public:
    // Lives until the process ends: threads may post at any time.
    static MessageQueue& Get();

    void Post(const PostedMessage& message);
    // Replaces an earlier change of the same control and kind not yet applied.
    void PostUpdate(ControlUpdate update);
    // Drops the changes that target `control` (or every control of `manager`).
    void Forget(const CPaintManagerUI* manager, const CControlUI* control);

    // Everything waiting: the changes (in the order they were first posted)
    // and the messages.
    void Take(std::vector<ControlUpdate>& updates, std::deque<PostedMessage>& messages);
    // Puts back messages that a WM_QUIT left untouched, ahead of newer ones.
    void PutBack(std::deque<PostedMessage>& messages);
    bool HasWork();
    // Sleeps until something is posted or the time is up (headless backend;
    // the display backend sleeps in SDL_WaitEvent, woken by an SDL event).
    void WaitForPost(std::chrono::milliseconds timeout);

  private:
    MessageQueue() = default;
    void WakeLocked();

    using Key = std::tuple<const CPaintManagerUI*, const CControlUI*, UpdateKind>;
    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<PostedMessage> messages_;
    std::map<Key, std::size_t> updateIndex_;
    std::vector<ControlUpdate> updates_;
    bool wakePending_ = false;
};

}  // namespace ui
