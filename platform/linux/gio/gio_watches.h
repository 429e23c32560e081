// The inotify watches of the process, released before it ends.
//
// GIO watches the folders it reads (applications, mimeapps.list) with
// inotify, from its worker thread, and never lets them go. When a process
// that has had more than one thread ends with watches still in place, the
// kernel's release of them makes the exit wait, in whole scheduler ticks
// (often 6 to 25 ms on Linux 6.18, as long as the rest of a one-extension
// `zv-default status` or more); watches removed before the end are
// released in the background. A short-lived tool on GIO therefore drops
// them as its last step: nothing is left that could want their events.
//
// Threads: call when no other thread needs a watch (at exit). The watches'
// owners see IN_IGNORED events, as for a folder that went away.
#ifndef ZV_PLATFORM_LINUX_GIO_GIO_WATCHES_H_
#define ZV_PLATFORM_LINUX_GIO_GIO_WATCHES_H_

namespace zv::gio {

// Removes every watch of every inotify descriptor the process holds, found
// through /proc/self/fd and /proc/self/fdinfo; the descriptors stay open and
// other files are untouched. Returns how many watches it removed (0 when
// /proc can't be read). Best effort: a watch that can't be removed is
// skipped.
int RemoveInotifyWatches();

// Registers RemoveInotifyWatches() to run when the process exits normally
// (return from main or exit()); later calls do nothing.
void RemoveInotifyWatchesAtExit();

}  // namespace zv::gio

#endif  // ZV_PLATFORM_LINUX_GIO_GIO_WATCHES_H_
