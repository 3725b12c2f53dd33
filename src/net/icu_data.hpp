// ICU's data package, loaded on first need (the executable links an empty one).
#pragma once

namespace tarnwick {

// Makes ICU's data tables (UTS #46, the charset converters and their aliases)
// available: loads the real package from libicudata.so when the linked one is
// empty. Cheap after the first call; safe from any thread. Call it before the
// first ICU call that reads data: ICU remembers a failed first load.
void load_icu_data();

}  // namespace tarnwick
