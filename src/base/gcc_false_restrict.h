#pragma once
// GCC 12 at -O3 inlines `"text" + std::string&&` (an insert at the front of the
// temporary) and warns of a memcpy overlap that cannot happen: a false
// -Wrestrict, which -O2 and clang do not raise. These two bracket exactly the
// lines that raise it; everywhere else the warning stays on.
#if defined(__GNUC__) && !defined(__clang__)
#define MYRELBROOK_GCC_FALSE_RESTRICT_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define MYRELBROOK_GCC_FALSE_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define MYRELBROOK_GCC_FALSE_RESTRICT_BEGIN
#define MYRELBROOK_GCC_FALSE_RESTRICT_END
#endif
