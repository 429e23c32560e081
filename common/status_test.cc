/*
 * Checks that a failure's code and message survive from where a Status is made to where it is
 * read, and that StatusOr hands over its value by moving it. FailsWhen and Doubled exist because
 * the two macros return from whatever function encloses them. Their `reached` counter shows
 * whether the code after a macro ran.
 */
#include "common/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zv {
namespace {

TEST(StatusTest, OkAndFailures) {
  EXPECT_TRUE(Status().ok());
  EXPECT_TRUE(Status::Ok().message().empty());

  Status failed = Status::Error(5, "login refused");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), 5);
  EXPECT_EQ(failed.message(), "login refused");

  // A failure never reads as ok, whatever code it was given.
  EXPECT_FALSE(Status::Error(0, "zero").ok());
  EXPECT_EQ(Status::Failed("no code").code(), Status::kUnspecified);
}

TEST(StatusTest, ContextIsPutBeforeTheMessageOfFailuresOnly) {
  EXPECT_EQ(Status::Error(3, "it's damaged").WithContext("can't read a.mp3"),
            Status::Error(3, "can't read a.mp3: it's damaged"));
  // With an empty message the context stands alone, with no ": " left dangling after it.
  EXPECT_EQ(Status::Failed("").WithContext("can't read"), Status::Failed("can't read"));
  EXPECT_TRUE(Status::Ok().WithContext("anything").ok());
  EXPECT_TRUE(Status::Ok().WithContext("anything").message().empty());
}

Status FailsWhen(bool fail, int* reached) {
  ZV_RETURN_IF_ERROR(fail ? Status::Error(7, "first") : Status::Ok());
  ++*reached;
  return Status::Ok();
}

TEST(StatusTest, ReturnIfErrorStopsAtTheFirstFailure) {
  int reached = 0;
  EXPECT_EQ(FailsWhen(true, &reached), Status::Error(7, "first"));
  EXPECT_EQ(reached, 0);
  EXPECT_TRUE(FailsWhen(false, &reached).ok());
  EXPECT_EQ(reached, 1);
}

StatusOr<std::unique_ptr<int>> MakeInt(bool fail) {
  if (fail) return Status::Error(2, "none");
  return std::make_unique<int>(42);
}

// Twice the value MakeInt makes, or its failure.
StatusOr<int> Doubled(bool fail, int* reached) {
  // A unique_ptr can't be copied, so this compiles only because the macro moves the value out of
  // its temporary.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<int> made, MakeInt(fail));
  ++*reached;
  int twice = 0;
  // Here the target is an existing variable. The macro names its temporary after the line number,
  // so two uses in one scope don't clash.
  ZV_ASSIGN_OR_RETURN(twice, StatusOr<int>(*made * 2));
  return twice;
}

TEST(StatusTest, AssignOrReturnMovesTheValueOrHandsUpTheFailure) {
  int reached = 0;
  StatusOr<int> failed = Doubled(true, &reached);
  EXPECT_EQ(failed.status(), Status::Error(2, "none"));
  EXPECT_EQ(reached, 0);
  StatusOr<int> doubled = Doubled(false, &reached);
  ASSERT_TRUE(doubled.ok());
  EXPECT_EQ(*doubled, 84);
  EXPECT_EQ(reached, 1);
}

TEST(StatusTest, StatusOrHoldsAValueOrTheFailure) {
  StatusOr<std::unique_ptr<int>> got = MakeInt(false);
  ASSERT_TRUE(got.ok());
  // A StatusOr built from a value leaves its status default-constructed, which is ok.
  EXPECT_TRUE(got.status().ok());
  std::unique_ptr<int> value = std::move(got).value();
  EXPECT_EQ(*value, 42);

  StatusOr<std::unique_ptr<int>> none = MakeInt(true);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.status(), Status::Error(2, "none"));
}

}  // namespace
}  // namespace zv
