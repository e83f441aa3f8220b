// Each CASE must fail to build: a format string that does not fit its arguments is a
// compile-time error. CASE 0 is the same code done right and must build.
#include <string>
#include <vector>

#include "format/format.hpp"
#include "unittest/case.hpp"

void Use(unittest::CaseHandle& t) {
  [[maybe_unused]] const std::vector<double> list{0.5};
#if CASE == 0
  (void)format::Format("%d %.3f %s %v %%", 1, 2.0, "s", list);
  t.Reportf("wins=%d", 3);
#elif CASE == 1
  (void)format::Format("%d", 2.0);  // a double for an integer verb
#elif CASE == 2
  (void)format::Format("%.3f", 1);  // an integer for a double verb
#elif CASE == 3
  (void)format::Format("%d %d", 1);  // too few arguments
#elif CASE == 4
  (void)format::Format("%d", 1, 2);  // too many arguments
#elif CASE == 5
  (void)format::Format("%q", 1);  // unknown verb
#elif CASE == 6
  t.Reportf("%s", 3);  // through the case handle too
#elif CASE == 7
  (void)format::Format("50%");  // a lone percent sign
#endif
}
