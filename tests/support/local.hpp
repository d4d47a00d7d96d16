#pragma once

// The namespace of a test source's own names (helpers, fixtures, aliases):
//
//     namespace ambrel::app {
//     namespace AMBREL_TEST_LOCAL {
//     ...
//     }  // namespace AMBREL_TEST_LOCAL
//     }  // namespace ambrel::app
//
// in place of an anonymous namespace. The unit tests compile in batches, several
// sources to one unity source (tests/CMakeLists.txt), where an anonymous namespace
// would be one for all of them: two sources' `write_log` or `Fixture` would meet.
// In a batch CMake defines AMBREL_UNITY_ID anew for each source (UNITY_BUILD_UNIQUE_ID);
// a source compiled alone uses one fixed name.
#ifdef AMBREL_UNITY_ID
#define AMBREL_TEST_LOCAL AMBREL_UNITY_ID
#else
#define AMBREL_TEST_LOCAL ambrel_test_local
#endif
