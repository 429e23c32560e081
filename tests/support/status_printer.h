// Lets a failed test assertion show a Status: ASSERT_EQ(x.Do(), Status::Ok())
// prints the code and message of the failure that came instead.
//
// Threads: any.
#ifndef ZV_TESTS_SUPPORT_STATUS_PRINTER_H_
#define ZV_TESTS_SUPPORT_STATUS_PRINTER_H_

#include <ostream>

#include "common/status.h"

namespace zv {

// Found by the test framework through the argument's namespace.
inline void PrintTo(const Status& status, std::ostream* os) {
  if (status.ok()) {
    *os << "ok";
  } else {
    *os << "failure " << status.code() << ": " << status.message();
  }
}

}  // namespace zv

#endif  // ZV_TESTS_SUPPORT_STATUS_PRINTER_H_
