// The threads of the process for the dump: the crashing thread's registers
// from its signal, and the others' from a signal that holds each of them
// still until the process ends.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/minidump/layout.h"

namespace platform::minidump {

// The CONTEXT of AMD64 from the registers the kernel saved for a signal.
void ContextFromSignal(const ucontext_t& signalContext, ContextAmd64& out);

// For a thread that crashed while another one writes the dump: keeps its
// crash registers for the dump and waits for the end of the process.
[[noreturn]] void ParkCrashedThread(pid_t thread, const ucontext_t& crashContext);

struct ThreadSlot {
    std::atomic<pid_t> threadId{0};
    std::atomic<int> state{0};
    ContextAmd64 context;
    // Filled in by the writer.
    LocationDescriptor contextLocation;
    MemoryDescriptor stack;
};

class ThreadSet {
  public:
    // The threads the dump records, the crashing one included.
    static constexpr std::size_t kCapacity = 256;

    // Slot 0 becomes the crashing thread. Every other thread of the process
    // is asked to stay parked in its signal handler; the first 255 of them
    // also give their registers, the rest are held without a record. A
    // thread that does not answer within a second is left out.
    void Collect(pid_t crashingThread, const ucontext_t& crashContext);

    std::size_t Count() const { return count_; }
    ThreadSlot& operator[](std::size_t index) { return slots_[index]; }
    // Whether slot `index` holds a thread's registers.
    bool HasContext(std::size_t index) const;

  private:
    static void OnCollectSignal(int signal, siginfo_t* info, void* context);
    void AskOthers(pid_t crashingThread);
    void Ask(pid_t thread);
    void AskAgain();
    void AwaitAnswers();
    bool Settled(bool late);
    ThreadSlot* SlotOf(pid_t thread);

    ThreadSlot slots_[kCapacity];
    std::size_t count_ = 0;
    // The threads beyond the slots: how many were asked, how many are parked.
    std::size_t unrecordedAsked_ = 0;
    std::atomic<std::size_t> unrecordedHeld_{0};
};

}  // namespace platform::minidump
