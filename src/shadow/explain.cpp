// The explainer's frame: set-up, the header line, one walk from the caller's
// offset, the closing lines, and for a file object the final flush.
#include "shadow/explain.hpp"

#include "io/file_writer.hpp"
#include "io/mapped_file.hpp"
#include "py/ref.hpp"
#include "py/state.hpp"
#include "shadow/trace.hpp"
#include "text/utf8.hpp"

namespace velmor::shadow {

namespace {

// str() of a Python object as UTF-8; what cannot be encoded is escaped, so
// the trace stays valid UTF-8. The interpreter's failure when str() fails.
Result<std::string> utf8_str(PyObject* o) {
    py::Ref s = VELMOR_TRY(py::checked(PyObject_Str(o)));
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(u, static_cast<std::size_t>(n));
    PyErr_Clear();
    py::Ref b = VELMOR_TRY(py::checked(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace")));
    return std::string(PyBytes_AS_STRING(b.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.get())));
}

// The failure's display form: the exception type's qualified name, ": ",
// and str() of the exception.
std::string display_form(const Error& e) {
    if (e.kind() != Error::Kind::Captured) {
        // Built-in exception types, whose qualified name is their tp_name;
        // the text needs no Python for the explainer's own failures.
        std::string_view name = reinterpret_cast<PyTypeObject*>(e.type())->tp_name;
        if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
        return std::string(name) + ": " + e.display();
    }
    // Any failure to read the type's name is a broken invariant.
    constexpr const char* kNoName = "the qualified name of an exception type cannot be read";
    auto q = py::checked(PyObject_GetAttr(e.type(), py::name(py::Name::DunderQualname)));
    if (!q || !PyUnicode_Check(q->get())) throw_internal_error(kNoName);
    auto name = utf8_str(q->get());
    if (!name) throw_internal_error(kNoName);
    std::string form = std::move(*name);
    form += ": ";
    auto text = utf8_str(e.captured_value());
    form += text ? *text : "<exception str() failed>";
    return form;
}

// The error line's text: the display form after its first ':', trimmed.
std::string failure_text(const Error& e) {
    std::string form = display_form(e);
    std::string_view rest = form;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) rest.remove_prefix(colon + 1);
    return std::string(text::trim_white_space(rest));
}

template <io::ByteWriter W>
Status write_header(W& w, std::size_t offset, std::size_t total) {
    return emit(w, "Parsing started at offset {}, total length {}\n", offset, total);
}

// The footer, and the corrupt-data line when bytes remain; or the error line.
template <io::ByteWriter W>
Status close_trace(W& w, const Result<Read<Value>>& walk, std::size_t total) {
    if (!walk) return emit(w, "[ERROR] Parsing stopped: {}\n", std::string_view(failure_text(walk.error())));
    const std::size_t end = walk->end;
    VELMOR_TRY(emit(w, "Parsing stopped at offset {}\n", end));
    if (end >= total) return {};
    return emit(w, "[ERROR] Corrupt data, finished at offset {}, but still have {} bytes unparsed, total data length {}\n",
                end, total - end, total);
}

DecodeOptions make_options(std::int32_t max_depth) {
    return DecodeOptions(static_cast<std::uint32_t>(max_depth < 0 ? 0 : max_depth));
}


}  // namespace

Result<ByteBuf> explains(std::span<const std::uint8_t> buffer, std::size_t offset, std::int32_t max_depth) {
    DecodeOptions opts = make_options(max_depth);
    io::MemoryWriter w;
    const Input in = buffer;
    opts.budget = mem::CallBudget(in.size());
    (void)write_header(w, offset, in.size());
    {
        auto walk = explain_value(in, offset, opts, 1, w);
        // A signal handler's exception (Ctrl-C) is no failure of the
        // stream: it ends the call instead of becoming the last line.
        if (!walk && opts.signals.interrupted()) return pass_up(walk);
        (void)close_trace(w, walk, in.size());
    }
    return w.take();
}

Status explain(std::int64_t file_descriptor, PyObject* py_file, std::size_t offset, std::int32_t max_depth) {
    // Locals go in reverse: the mapping first, then the caches, then the
    // writer, whose release offers what is still buffered once more.
    auto writer = VELMOR_TRY(io::FileObjectWriter::make(py_file));
    DecodeOptions opts = make_options(max_depth);
    auto file = VELMOR_TRY(io::MappedFile::open(file_descriptor));
    // The walk reads the mapping in place, write() calls included: a file cut
    // meanwhile reads as zeros, and from then on the writer takes no line, so
    // the call ends with the mapping's error and what reached py_file is the
    // trace of the file as it was.
    FileTraceWriter w(writer, file);
    const Input in(file.data(), file.size());
    opts.budget = mem::CallBudget(in.size());
    VELMOR_TRY(write_header(w, offset, in.size()));
    Result<Read<Value>> walk = Read<Value>{};
    {
        walk = explain_value(in, offset, opts, 1, w);
    }
    VELMOR_TRY(close_trace(w, walk, in.size()));
    VELMOR_TRY(file.intact());
    VELMOR_TRY(writer.flush());
    // A write() interrupted by KeyboardInterrupt or SystemExit, or a signal
    // handler that raised during the walk, is reported in the trace like any
    // failed write, but is not swallowed by it.
    if (!walk && (opts.signals.interrupted() || !walk.error().matches(PyExc_Exception)))
        return pass_up(walk);
    return {};
}

}  // namespace velmor::shadow
