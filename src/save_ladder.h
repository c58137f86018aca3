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

// The retry policy, the same on both systems. The save starts again each
// time the name changed under it, at most this many times: on FUSE a name
// just found can be gone for an instant while other runs replace it, and 8
// were once not enough there. After the last, a name that changes at every
// attempt takes the plain way (open(O_CREAT | O_TRUNC), CreateFileW
// (OPEN_ALWAYS)), which minds no change, so that runs at once never fail
// where plain writers succeed.
//
// Apart from these restarts, Windows tries a single call again while
// another program holds the file for a moment (a viewer, a scanner, an
// indexer, another run: a sharing violation), 8 times over about 0.8 s, and
// after the last gives Windows' own reason, as a plain program that met
// the file in use would. POSIX has no such refusal to wait out: a file open
// elsewhere can be renamed over and written.
constexpr int max_restarts = 32;

#endif
