#pragma once

class QButtonGroup;

namespace platform {

// Tab into a group of choices lands on the one that is chosen, and Tab
// again leaves the group, as in a native dialog; the arrows still move
// among the choices. Call it once the group holds its buttons.
void tabToTheChosen(QButtonGroup *group);

} // namespace platform
