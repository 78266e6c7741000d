// An embedder built against the installed libravlo: opens a recording, waits until it is prepared and
// prints its duration.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "interface/RavloWrapper.h"

namespace {

struct Listener : public android::RavloWrapperListener {
    std::mutex lock;
    std::condition_variable changed;
    int event = android::MEDIA_NOP;

    void notify(int msg, int, int, const android::Parcel*) override {
        std::lock_guard<std::mutex> hold(lock);
        // Other messages still wake the waiter in main, but they leave event as it is, so its
        // predicate stays false and it waits on.
        if (msg == android::MEDIA_PREPARED || msg == android::MEDIA_ERROR) event = msg;
        changed.notify_all();
    }
};

}  // namespace

// Exits with 2 for a wrong argument count or a file that does not open, with 1 when the player
// fails or is not prepared in time, and with 0 after printing.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    android::sp<Listener> listener = new Listener;
    android::sp<android::RavloWrapper> player = new android::RavloWrapper;
    player->setListener(listener);
    if (player->init(fd, 0, lseek(fd, 0, SEEK_END)) != android::OK) return 1;
    {
        std::unique_lock<std::mutex> hold(listener->lock);
        // The predicate is tested before the first wait, so an event that came before the lock was
        // taken is not missed. After ten seconds without one, event is still MEDIA_NOP and the
        // check below fails.
        listener->changed.wait_for(hold, std::chrono::seconds(10),
                                   [&] { return listener->event != android::MEDIA_NOP; });
        if (listener->event != android::MEDIA_PREPARED) return 1;
    }
    int durationMs = -1;
    player->getDuration(&durationMs);
    player->reset();
    close(fd);
    printf("duration %d ms\n", durationMs);
    return 0;
}
