// The lineage delta's wire form.
#include "notebook/lineage.h"

namespace zeph::notebook_detail {

using json = nlohmann::json;

// The figures appear only when both cards have linked reports; `delta_wfe` is null when it could
// not be worked out. An unlinked child yields `untested` alone, without a note.
json delta_json(const Delta& d) {
  json::object_t o;
  if (d.child_linked && d.parent_linked) {
    o.emplace("child_sharpe", d.child_sharpe);
    o.emplace("delta_sharpe", d.delta_sharpe());
    o.emplace("delta_wfe", d.delta_wfe ? json(*d.delta_wfe) : json());
    o.emplace("improved", d.improved);
    o.emplace("parent_sharpe", d.parent_sharpe);
  } else if (d.child_linked) {
    o.emplace("note", "parent has no linked reports");
  }
  o.emplace("untested", d.untested());
  return json(std::move(o));
}

}  // namespace zeph::notebook_detail
