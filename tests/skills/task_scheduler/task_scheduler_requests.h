#pragma once
// Task-scheduler requests from JSON bodies, as the route decodes and checks them.
#include <gtest/gtest.h>

#include <string_view>

#include "skills/task_scheduler/task_scheduler_request.h"

namespace quorvel::test {

inline Result<NormalizedTaskSchedulerRequest> normalized(std::string_view body) {
  auto object = LenientObject::parse(body);
  if (!object) return fail(object.error());
  auto request = decodeTaskSchedulerRequest(*object);
  if (!request) return fail(request.error());
  return request->normalize();
}

// A body the test expects to pass the checks.
inline NormalizedTaskSchedulerRequest must(std::string_view body) {
  auto r = normalized(body);
  EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error().text());
  return r ? *r : NormalizedTaskSchedulerRequest{};
}

}  // namespace quorvel::test
