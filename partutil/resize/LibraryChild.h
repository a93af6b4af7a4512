// The partition library's FAT resizer can end the process it runs in: its own checks abort
// and its directory walk overflows a buffer on some file systems. Its work runs in a child
// process, a copy of this one, and the tool goes on however the child ended. A rehearsed
// child's writes are held back in its memory and handed to the parent only when the work
// succeeded, so that a child that was stopped leaves the disk as it was.
#pragma once

#include <parted/parted.h>

#include <functional>

#include "partutil/resize/WinDiskArch.h"

enum class child_end {
    done,     // the work succeeded and everything it held reached the parent
    failed,   // the work failed as the library fails, its messages saying why
    stopped,  // the child was killed by a signal (the library's aborts) or ended otherwise
};

struct child_result {
    child_end end = child_end::stopped;
    int signal = 0;             // the signal that killed a stopped child, 0 when none did
    bool disk_written = false;  // without held writes: the child wrote to the disk
};

// Runs work in a child process with dev open. With held (empty), the child's writes to dev
// are held back and put into held in the parent when the child is done, held staying empty
// otherwise; without, they go to the disk. The child writes the parent's standard output
// and error unbuffered, so that a stop loses nothing it printed.
child_result run_library_child(PedDevice* dev, disk_rehearsal* held, const std::function<bool()>& work);
