// Internal consistency checks.  A failed check is a programming error or a
// damaged file the check guards against, never a normal error path: it
// prints "Assertion failed: <expression>, file <module>, line <n>" to
// standard output, flushes it and aborts.
//
// Write the expression exactly as it should be reported; the text is taken
// as written, e.g. BV_ASSERT(hix->id==ID_HIDX).
#ifndef BREVEL_CORE_BV_ASSERT_H_
#define BREVEL_CORE_BV_ASSERT_H_

namespace brevel {

[[noreturn]] void AssertFailed(const char* expression, const char* file, int line);

// The module name reported for a source path: its last path component.
const char* ModuleName(const char* path);

}  // namespace brevel

#define BV_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : ::brevel::AssertFailed(#expr, ::brevel::ModuleName(__FILE__), __LINE__))

#endif  // BREVEL_CORE_BV_ASSERT_H_
