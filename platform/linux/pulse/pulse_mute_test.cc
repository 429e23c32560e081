/*
 * Checks the parts of muting and error mapping that need no audio server: making and parsing
 * private sink names, and converting PulseAudio error numbers to statuses and back. No test here
 * opens a connection or moves a stream.
 */
#include "platform/linux/pulse/pulse_mute.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <unistd.h>

#include "platform/linux/audio/audio_backend.h"
#include "platform/linux/pulse/pulse_error.h"

namespace zv::platform {
namespace {

TEST(PulsePrivateSinkTest, NewNamesCarryTheOwnerAndAreNeverReused) {
  const std::string a = PulseNewPrivateSinkName();
  const std::string b = PulseNewPrivateSinkName();
  EXPECT_NE(a, b);
  EXPECT_EQ(PulsePrivateSinkOwner(a), getpid());
  EXPECT_EQ(PulsePrivateSinkOwner(b), getpid());
}

TEST(PulsePrivateSinkTest, OwnerIsReadOnlyFromOurNames) {
  // The rejected names cover owner 0, a non-digit in the number, an empty number, no part after
  // the number, a foreign name, a prefix not at the start, and a number too large for a 32-bit
  // int.
  const struct {
    const char* name;
    std::optional<int> owner;
  } cases[] = {
      {"zvtap_123_00ff", 123},        {"zvtap_0_00ff", std::nullopt},
      {"zvtap_12x_00", std::nullopt}, {"zvtap__00", std::nullopt},
      {"zvtap_42", std::nullopt},     {"test_out", std::nullopt},
      {"xzvtap_1_0", std::nullopt},   {"zvtap_99999999999_0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PulsePrivateSinkOwner(c.name), c.owner) << c.name;
}

TEST(PulseStatusTest, ServerErrorsBecomeDistinctFailuresWithTheServersText) {
  EXPECT_EQ(PulseStatus(PA_ERR_ACCESS).code(), -10001);
  EXPECT_EQ(PulseStatus(PA_ERR_CONNECTIONREFUSED).code(), -10006);
  EXPECT_EQ(PulseStatus(PA_ERR_CONNECTIONREFUSED).message(), pa_strerror(PA_ERR_CONNECTIONREFUSED));
  // Round trip: the number survives the conversion to a status and back.
  EXPECT_EQ(PulseErrorOf(PulseStatus(PA_ERR_NOENTITY)), PA_ERR_NOENTITY);
  // Success or nonsense from the server is never reported as success.
  EXPECT_EQ(PulseStatus(0), PulseStatus(PA_ERR_UNKNOWN));
  EXPECT_EQ(PulseStatus(-3), PulseStatus(PA_ERR_UNKNOWN));
  EXPECT_FALSE(PulseStatus(0).ok());
  // A failure from outside the server's number range has no PulseAudio number, so it gives -1 just
  // as success does.
  EXPECT_EQ(PulseErrorOf(HwError(kHwBadObject)), -1);
  EXPECT_EQ(PulseErrorOf(Status::Ok()), -1);
  // What the hardware interface reports is the code, unchanged.
  EXPECT_EQ(HwStatusOf(PulseStatus(PA_ERR_ACCESS)), -10001);
  EXPECT_EQ(HwStatusOf(Status::Ok()), kNoErr);
}

}  // namespace
}  // namespace zv::platform
