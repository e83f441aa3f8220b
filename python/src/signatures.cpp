// Argument errors that name the argument. pybind11 answers a call whose arguments do not
// fit any overload with one generic message; this file gives every function and method
// with a text signature one more overload, reached only then, that reads the signature and
// says which argument is missing, given twice, unknown or surplus, or of the wrong type.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"

namespace qelt_python {
namespace {

namespace py = pybind11;

struct Param {
  std::string name;
  bool required = true;
  bool keywordOnly = false;
  std::string type;  // the annotation's base name ("Grid" of "Grid", "list" of "list[Bot]")
};

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(' ');
  return std::string(s.substr(first, last - first + 1));
}

// The top-level comma-separated items of the text between the first '(' of `sig` and its
// matching ')'.
std::vector<std::string> Items(std::string_view sig) {
  std::vector<std::string> items;
  const auto open = sig.find('(');
  if (open == std::string_view::npos) {
    return items;
  }
  int depth = 0;
  std::string current;
  for (std::size_t i = open + 1; i < sig.size(); ++i) {
    const char c = sig[i];
    if (depth == 0 && (c == ',' || c == ')')) {
      if (!Trim(current).empty()) {
        items.push_back(Trim(current));
      }
      current.clear();
      if (c == ')') {
        break;
      }
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
    current += c;
  }
  return items;
}

// The parameters of a text signature ("($self, x, y=0, *, z=1)"), without self, and with
// the annotations of the typed first line of the docstring ("f(x: int, y: Grid = ...)").
std::vector<Param> Params(std::string_view textSignature, std::string_view typedLine) {
  std::vector<Param> params;
  bool keywordOnly = false;
  for (const std::string& item : Items(textSignature)) {
    if (item == "$self" || item == "self") {
      continue;
    }
    if (item == "*") {
      keywordOnly = true;
      continue;
    }
    const auto eq = item.find('=');
    params.push_back(Param{Trim(item.substr(0, eq)), eq == std::string::npos, keywordOnly, {}});
  }
  for (const std::string& item : Items(typedLine)) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string name = Trim(item.substr(0, colon));
    std::string type = Trim(item.substr(colon + 1, item.find('=') - colon - 1));
    type = type.substr(0, type.find('['));
    for (Param& p : params) {
      if (p.name == name) {
        p.type = type;
      }
    }
  }
  return params;
}

// `type` as a class to check against: one of the module's classes or a builtin container
// or string type; none for other annotations (int, float, unions, ndarray, ...), whose
// arguments the bindings convert and check themselves.
py::object TypeToCheck(const py::module_& m, const std::string& type) {
  if (type == "list" || type == "dict" || type == "str" || type == "bytes") {
    return py::module_::import("builtins").attr(type.c_str());
  }
  if (!type.empty() && py::hasattr(m, type.c_str())) {
    py::object cls = m.attr(type.c_str());
    if (PyType_Check(cls.ptr())) {
      return cls;
    }
  }
  return py::none();
}

std::string Article(const std::string& type) {
  return std::string_view("AEIOU").find(type.front()) == std::string_view::npos ? "a " : "an ";
}

// Why the arguments `args` and `kwargs` do not fit `params`: the first fault found.
std::string Explain(const py::module_& m, const std::string& call, const std::string& typedLine,
                    const std::vector<Param>& params, const py::args& args,
                    const py::kwargs& kwargs) {
  std::size_t positional = 0;
  for (const Param& p : params) {
    positional += p.keywordOnly ? 0 : 1;
  }
  if (args.size() > positional) {
    return call + ": takes " + std::to_string(positional) + " positional argument" +
           (positional == 1 ? "" : "s") + " but " + std::to_string(args.size()) + " were given";
  }
  std::vector<py::handle> given(params.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    given[i] = args[i];
  }
  for (const auto& [key, value] : kwargs) {
    const auto name = key.cast<std::string>();
    std::size_t i = 0;
    while (i < params.size() && params[i].name != name) {
      ++i;
    }
    if (i == params.size()) {
      return call + ": unexpected keyword argument '" + name + "'";
    }
    if (given[i]) {
      return call + ": argument '" + name + "' given twice";
    }
    given[i] = value;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!given[i] && params[i].required) {
      return call + ": missing argument '" + params[i].name + "'";
    }
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const py::object cls = TypeToCheck(m, params[i].type);
    if (given[i] && !cls.is_none() && !py::isinstance(given[i], cls)) {
      return call + ": " + params[i].name + " must be " + Article(params[i].type) + params[i].type +
             ", not " + Py_TYPE(given[i].ptr())->tp_name;
    }
  }
  return call + ": the arguments do not match " + typedLine;
}

struct Signature {
  std::string call;       // how the messages name the call: "get()", "Grid()"
  std::string typedLine;  // the docstring's typed first line
  std::vector<Param> params;
};

// The signature of `fn`, or none when it has no text signature.
std::optional<Signature> SignatureOf(py::handle fn, const std::string& call) {
  const py::object text = py::getattr(fn, "__text_signature__", py::none());
  if (text.is_none()) {
    return std::nullopt;
  }
  const py::object doc = py::getattr(fn, "__doc__", py::none());
  std::string typedLine = doc.is_none() ? std::string() : doc.cast<std::string>();
  typedLine = typedLine.substr(0, typedLine.find('\n'));
  return Signature{call, typedLine, Params(text.cast<std::string>(), typedLine)};
}

void AddToFunction(py::module_& m, const std::string& name, Signature sig) {
  m.def(name.c_str(), [m, sig = std::move(sig)](const py::args& args, const py::kwargs& kwargs) {
    throw py::type_error(Explain(m, sig.call, sig.typedLine, sig.params, args, kwargs));
  });
}

void AddToMethod(py::module_& m, const py::object& cls, const std::string& name, Signature sig,
                 bool isStatic) {
  const py::object existing = py::getattr(cls, name.c_str());
  if (isStatic) {
    py::cpp_function fallback(
        [m, sig = std::move(sig)](const py::args& args, const py::kwargs& kwargs) {
          throw py::type_error(Explain(m, sig.call, sig.typedLine, sig.params, args, kwargs));
        },
        py::name(name.c_str()), py::scope(cls), py::sibling(existing));
    py::setattr(cls, name.c_str(), py::staticmethod(fallback));
    return;
  }
  py::cpp_function fallback(
      [m, sig = std::move(sig)](const py::handle& /*self*/, const py::args& args,
                                const py::kwargs& kwargs) {
        throw py::type_error(Explain(m, sig.call, sig.typedLine, sig.params, args, kwargs));
      },
      py::name(name.c_str()), py::is_method(cls), py::sibling(existing));
  py::setattr(cls, name.c_str(), fallback);
}

}  // namespace

void AddArgumentErrors(py::module_& m) {
  const py::dict names = m.attr("__dict__");
  for (const auto& [key, value] : names) {
    const auto name = key.cast<std::string>();
    if (PyCFunction_Check(value.ptr())) {
      if (auto sig = SignatureOf(value, name + "()")) {
        AddToFunction(m, name, std::move(*sig));
      }
      continue;
    }
    if (!PyType_Check(value.ptr()) || name.front() == '_') {
      continue;
    }
    const auto cls = py::reinterpret_borrow<py::object>(value);
    const py::dict members = cls.attr("__dict__");
    std::vector<std::pair<std::string, bool>> methods;  // name, static
    for (const auto& [memberKey, member] : members) {
      const auto memberName = memberKey.cast<std::string>();
      const bool isStatic =
          py::isinstance(member, py::module_::import("builtins").attr("staticmethod"));
      if (isStatic || PyInstanceMethod_Check(member.ptr())) {
        methods.emplace_back(memberName, isStatic);
      }
    }
    for (const auto& [memberName, isStatic] : methods) {
      const std::string call = memberName == "__init__" ? name + "()"
                               : isStatic               ? name + "." + memberName + "()"
                                                        : memberName + "()";
      if (auto sig = SignatureOf(py::getattr(cls, memberName.c_str()), call)) {
        AddToMethod(m, cls, memberName, std::move(*sig), isStatic);
      }
    }
  }
}

}  // namespace qelt_python
