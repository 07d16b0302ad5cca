// The module state's slots and the state current on this thread (what the
// state holds, and what is kept outside it, is told in py/state.hpp). They
// stand apart from the functions of py/state.hpp, which report failures
// through py/error.hpp, so that py/error.cpp reads the InternalError type of
// the call in progress and the two units lean one way only.
#pragma once

#include <cstdint>

#include "py/python.hpp"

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
    // Whether kTreeWalkVariable (py/state.hpp) was set when the module was loaded.
    bool tree_walk_watched;
};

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

}  // namespace velmor::py
