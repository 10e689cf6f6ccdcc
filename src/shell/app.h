// The program's entry procedure.
#pragma once

namespace paperwick {

// Builds the application (single instance, the managed state, the command
// bridge, the board window, the quick-capture shortcut) and runs its event
// loop until the last window has closed.
void run();

}  // namespace paperwick
