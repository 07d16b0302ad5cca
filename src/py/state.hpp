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
// - Five thread-locals, each touched only by its own thread: t_state (this
//   header), the state of the call in progress; t_nesting and
//   t_stack_floor (py/stack.hpp) and t_stack_low (py/stack.cpp), the
//   nesting levels and the stack bounds of the walks; t_writes_open
//   (io/file_writer.hpp), the write() calls in progress.
// The module state, the datetime pointer and the objects the engines borrow
// during a call assume that one thread at a time runs Python code: builds
// without the interpreter lock (free-threaded) are not supported.
#pragma once

#include <cstdint>

#include "py/error.hpp"

namespace velmor::py {

// The interned attribute names.
enum class Name : std::uint8_t {
    DunderAll,
    DunderName,
    DunderQualname,
    Timestamp,
    Key,
    Utcoffset,
    Write,
    Flush,
    CharactersWritten,
    AddNote,
    Fromutc,
    Count
};

// Attributes of other modules, imported on first need: the module and
// attribute names stand in one table (state.cpp).
enum class Lazy : std::uint8_t { TextIOBase, Sequence, ZoneInfo, FormatException, Count };

// The interpreter allocates the state as zeroed memory and frees it without
// running destructors, while the collector reaches it through traverse and
// clear: so its slots are plain pointers that own their references, given
// back by clear_state, and plain flags.
struct ModuleState {
    PyObject* internal_error;  // owned
    PyObject* names[static_cast<int>(Name::Count)];  // owned
    PyObject* lazy[static_cast<int>(Lazy::Count)];  // owned, null until first need
    // Whether kTreeWalkVariable was set when the module was loaded.
    bool tree_walk_watched;
};

// Test-only: the environment variable that, when set at load time and "1"
// at a decoding call, makes that call skip the building walk, so that the
// tests and the fuzz harness can compare it with the tree walk.
inline constexpr const char* kTreeWalkVariable = "VELMOR_TEST_TREE_WALK";

// Fills a fresh module's state; -1 with an exception set on failure.
int init_state(ModuleState& s);
int traverse_state(ModuleState& s, visitproc visit, void* arg);
void clear_state(ModuleState& s);

// The state of the call in progress on this thread.
[[gnu::tls_model("initial-exec")]] inline thread_local ModuleState* t_state = nullptr;

// Makes a state current for as long as it lives; calls nest (a write()
// that calls into the module again), so the previous one comes back.
class CurrentState {
public:
    explicit CurrentState(ModuleState* s) noexcept : previous_(t_state) { t_state = s; }
    ~CurrentState() { t_state = previous_; }
    CurrentState(const CurrentState&) = delete;
    CurrentState& operator=(const CurrentState&) = delete;

private:
    ModuleState* previous_;
};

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
