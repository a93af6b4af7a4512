#include "partutil/resize/LibraryChild.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// The child's exit status when the work failed; 0 is success, anything else a stop.
constexpr int kWorkFailed = 3;

// The child hands its held writes over as a log: each run of sectors as a header and its
// bytes, then an end header.
struct run_header {
    int64_t first;
    int64_t count;
};
constexpr int64_t kEndOfLog = -1;

bool write_exactly(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t put = write(fd, p, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool read_exactly(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = read(fd, p, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool send_log(int fd, const disk_rehearsal& held) {
    const bool sent = held.for_each_run([fd](int64_t first, int64_t count, const uint8_t* data) {
        const run_header run{first, count};
        return write_exactly(fd, &run, sizeof run) && write_exactly(fd, data, static_cast<size_t>(count) * 512);
    });
    const run_header end{kEndOfLog, 0};
    return sent && write_exactly(fd, &end, sizeof end);
}

// A run the rehearsal could have held: within one run's length and on the device.
bool run_fits(const run_header& run, int64_t device_sectors) {
    return run.count > 0 && run.count <= disk_rehearsal::kRunSectors && run.first >= 0 &&
           run.first <= device_sectors - run.count;
}

// True once the end header arrived after runs that all fit.
bool receive_log(int fd, disk_rehearsal& held, int64_t device_sectors) {
    std::vector<uint8_t> data(static_cast<size_t>(disk_rehearsal::kRunSectors) * 512);
    for (;;) {
        run_header run;
        if (!read_exactly(fd, &run, sizeof run)) return false;
        if (run.first == kEndOfLog) return run.count == 0;
        if (!run_fits(run, device_sectors) || !read_exactly(fd, data.data(), static_cast<size_t>(run.count) * 512) ||
            !held.hold(data.data(), run.first, run.count))
            return false;
    }
}

[[noreturn]] void child_main(int log_fd, PedDevice* dev, disk_rehearsal* held, bool* disk_written,
                             const std::function<bool()>& work) {
    // What the child printed before a signal ended it reaches the output: nothing waits in a buffer.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The library's abort is an outcome that the parent reports, not a crash to keep a core of.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    windisk_specific* s = windisk_of(dev);
    if (held) s->rehearsal = held;  // this process's copy, empty
    else s->disk_written = disk_written;
    bool ok = work();
    if (ok && held) ok = send_log(log_fd, *held);
    std::fflush(nullptr);
    // Neither the parent's exit handlers nor its static destructors belong to the child.
    _exit(ok ? 0 : kWorkFailed);
}

child_end classify(bool reaped, int status, bool log_complete) {
    if (!reaped) return child_end::stopped;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return log_complete ? child_end::done : child_end::stopped;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kWorkFailed) return child_end::failed;
    return child_end::stopped;
}

child_result cannot_start(const char* what) {
    std::printf("The resize cannot run in a process of its own (%s: %s); it is not done\n", what,
                std::strerror(errno));
    child_result result;
    result.end = child_end::failed;
    return result;
}

// The parent's side: the log while it comes (read as the child writes it, or a log larger
// than the pipe would stop the child), then how the child ended.
child_result await_child(pid_t pid, int log_fd, disk_rehearsal* held, int64_t device_sectors,
                         const bool* disk_written) {
    disk_rehearsal received(held ? held->max_bytes() : 0);
    const bool log_complete = !held || receive_log(log_fd, received, device_sectors);
    close(log_fd);  // a child still writing a refused log ends on the broken pipe
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    child_result result;
    result.end = classify(reaped == pid, status, log_complete);
    if (reaped == pid && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.disk_written = *disk_written;
    if (held && result.end == child_end::done) *held = std::move(received);
    return result;
}

}  // namespace

child_result run_library_child(PedDevice* dev, disk_rehearsal* held, const std::function<bool()>& work) {
    // The child's word that it wrote to the disk outlives the child.
    void* shared = mmap(nullptr, sizeof(bool), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return cannot_start("mmap");
    bool* disk_written = new (shared) bool(false);
    child_result result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result = cannot_start("pipe");
    } else {
        // Text still buffered here would be printed a second time by the child.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            child_main(fds[1], dev, held, disk_written, work);
        }
        if (pid < 0) {
            result = cannot_start("fork");
            close(fds[0]);
            close(fds[1]);
        } else {
            close(fds[1]);  // the log ends when the child's end closes
            result = await_child(pid, fds[0], held, dev->length, disk_written);
        }
    }
    munmap(shared, sizeof(bool));
    return result;
}
