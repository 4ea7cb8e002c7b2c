#include "ui/impl/message_queue.h"

#include <SDL.h>

#include <algorithm>

#include "ui/impl/toolkit.h"

namespace ui {

MessageQueue& MessageQueue::Get() {
    static MessageQueue* queue = new MessageQueue;
    return *queue;
}

void MessageQueue::WakeLocked() {
    posted_.notify_all();
    if (wakePending_) {
        return;
    }
    // One wake event at a time: however fast a worker posts, the SDL queue
    // holds at most one of ours.
    wakePending_ = true;
    if (impl::VideoReady()) {
        SDL_Event event{};
        event.type = impl::WakeEventType();
        SDL_PushEvent(&event);
    }
}

void MessageQueue::Post(const PostedMessage& message) {
    std::lock_guard guard(lock_);
    messages_.push_back(message);
    WakeLocked();
}

void MessageQueue::PostUpdate(ControlUpdate update) {
    std::lock_guard guard(lock_);
    const Key key{update.manager, update.control, update.kind};
    if (auto found = updateIndex_.find(key); found != updateIndex_.end()) {
        updates_[found->second] = std::move(update);
        return;
    }
    updateIndex_.emplace(key, updates_.size());
    updates_.push_back(std::move(update));
    WakeLocked();
}

void MessageQueue::Forget(const CPaintManagerUI* manager, const CControlUI* control) {
    std::lock_guard guard(lock_);
    std::erase_if(updates_, [&](const ControlUpdate& update) {
        return update.manager == manager && (control == nullptr || update.control == control);
    });
    updateIndex_.clear();
    for (std::size_t i = 0; i < updates_.size(); ++i) {
        updateIndex_.emplace(Key{updates_[i].manager, updates_[i].control, updates_[i].kind}, i);
    }
}

void MessageQueue::Take(std::vector<ControlUpdate>& updates, std::deque<PostedMessage>& messages) {
    std::lock_guard guard(lock_);
    updates.swap(updates_);
    updates_.clear();
    updateIndex_.clear();
    messages.swap(messages_);
    messages_.clear();
    wakePending_ = false;
}

void MessageQueue::PutBack(std::deque<PostedMessage>& messages) {
    std::lock_guard guard(lock_);
    messages_.insert(messages_.begin(), messages.begin(), messages.end());
    if (!messages_.empty()) {
        WakeLocked();
    }
}

bool MessageQueue::HasWork() {
    std::lock_guard guard(lock_);
    return !messages_.empty() || !updates_.empty();
}

void MessageQueue::WaitForPost(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    posted_.wait_for(guard, timeout, [this] { return !messages_.empty() || !updates_.empty(); });
}

}  // namespace ui
