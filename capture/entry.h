// The start of zv-tap: the argument-count check, the signal set-up and the
// choice of mode. main() of both builds of the tool (sim and linux) calls
// RunZvTap; the linked backend decides which hardware it runs on.
#ifndef ZV_CAPTURE_ENTRY_H_
#define ZV_CAPTURE_ENTRY_H_

namespace zv::capture {

// Never returns: the process ends through exit (status 0 after the ready
// line, or a failure status).
[[noreturn]] void RunZvTap(int argc, char** argv);

}  // namespace zv::capture

#endif  // ZV_CAPTURE_ENTRY_H_
