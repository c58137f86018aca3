// What the saves of both systems share (save_posix.cpp, save_windows.cpp):
// the job a save is to do, and how a rung of its ladder ends.
#ifndef RGBX2BMP_SAVE_LADDER_H
#define RGBX2BMP_SAVE_LADDER_H

#include "platform.h"

#include <cstdint>

// What the save is to write.
struct job {
    std::uint64_t size;
    output_producer produce;
    const void *context;
};

// How a rung ended: the output is saved, the save failed (with the code),
// the next rung is to be tried, the file itself is to be written, or the
// name changed meanwhile and the save starts again from the look-up.
// `changed` may only be returned while nothing of this attempt is visible,
// under the name or beside it: the next attempt must find the directory as
// if this one had never run.
enum class outcome { saved, failed, next, in_place, changed };

#endif
