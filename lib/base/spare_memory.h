// Memory that parts of the program keep for reuse while they are busy (freed blocks the allocator
// holds, a parser's committed chunks), given back to the system when the program goes idle: an
// idle core is then as small after a large job as before it.
#pragma once

namespace zvk {

// Registers a function that gives back what one part of the program keeps for reuse. It is called
// by every later GiveBackSpareMemory, on the thread that calls that, and must be safe to call from
// any thread. Registering the same function again does nothing; at most a few parts register.
void KeepsSpareMemory(void (*give_back)());

// Calls every registered function, then gives the allocator's free memory back to the system.
void GiveBackSpareMemory();

}  // namespace zvk
