// The Python objects the module keeps between calls, held once per module
// object (so once per interpreter) in its module state: the InternalError
// type, the interned attribute names and the classes looked up on first
// need. An object of one interpreter is never handed to another.
//
// The entry points find the state of the module that owns the called
// function and make it current on the calling thread for the call, so the
// engines reach it without a process-wide variable.
//
// What is not in the module state, and why sharing it is safe:
// - py/datetime.cpp, the datetime C API: one pointer for the process, set
//   on first need and then kept, read and written only while the calling
//   thread holds the interpreter lock (the module does not accept
//   interpreters with a lock of their own, so that lock is one for all).
// - io/fault_guard.cpp, the fault guard's registry of watched mappings and
//   its SIGBUS handler: the registry is atomics that the handler reads
//   without a lock from any thread; installing and restoring the handler,
//   and saving the one it replaces, happen under their own mutex. Neither
//   relies on the interpreter lock.
// - mem/alloc.cpp, the allocator's options and error handler: set once
//   while the library loads, read-only after.
// - Six thread-locals, each touched only by its own thread: t_state
//   (py/module_state.hpp), the state of the call in progress; t_nesting and
//   t_stack_floor (py/stack.hpp) and t_stack_low (py/stack.cpp), the
//   nesting levels and the stack bounds of the walks; t_writes_open
//   (io/file_writer.hpp), the write() calls in progress; t_asked
//   (mem/alloc.hpp, not in the sanitizer build), the bytes asked of the
//   module's heap, by which a call tells whether to give free pages back.
// The module state, the datetime pointer and the objects the engines borrow
// during a call assume that one thread at a time runs Python code: builds
// without the interpreter lock (free-threaded) are not supported.
#pragma once

#include "py/error.hpp"
#include "py/module_state.hpp"

namespace velmor::py {

// Test-only: the environment variable that, when set at load time, is read
// again at each decoding call, so that the tests and the fuzz harness can
// compare the two walks: "1" makes the call skip the building walk and take
// the tree walk alone; "2" makes it take the building walk alone, failing
// with a RuntimeError where that walk would hand the call to the tree walk;
// any other value, or none, leaves the call both.
inline constexpr const char* kTreeWalkVariable = "VELMOR_TEST_TREE_WALK";

// Fills a fresh module's state; -1 with an exception set on failure.
int init_state(ModuleState& s);
int traverse_state(ModuleState& s, visitproc visit, void* arg);
void clear_state(ModuleState& s);

inline ModuleState& state() {
    if (!t_state) throw_internal_error("no module state is current on this thread");
    return *t_state;
}

// An interned name (borrowed).
inline PyObject* name(Name n) { return state().names[static_cast<int>(n)]; }

// The looked-up attribute (borrowed), imported on its first need in this
// interpreter; the import's failure is the error.
Result<PyObject*> lazy(Lazy which);

}  // namespace velmor::py
