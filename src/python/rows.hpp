// One row per Python method, constructor, attribute and module function: its name, its parameters
// with their converters, and its operation. The full name that argument errors show
// ("PyModbusClient.reboot()"), the parameter array the extractor matches and the text signature
// ("reboot($self, slave_id)\n--\n\n") are derived from the row, so a name or a parameter is written once.
//
// Parameters convert in the order listed, once the arguments are matched; a converter's TypeError
// becomes "argument '<name>': <message>", other errors pass unchanged:
//   Int<"speed", std::uint16_t>  Bool<"clean">  Flag<"enabled">  Text<"key">  Bytes<"data">
//   IntList<"speeds", std::int16_t>  Enum<"finger_id", orvik::FingerId>  Record<"led_info", orvik::LedInfo>
//   Object<"func"> (any object, as a Ref)   Optional<Text<"name">> (omitted or None: std::nullopt,
//   shown as "name=None")   Arg<"name", &convert> for any other `V convert(PyObject*)`.
// The operation is a function or a captureless lambda taking the converted values by value, or the
// address of an operation object (a hand operation of orvik/api.hpp), called through it. A function,
// and an object that lists its `parameters` (a std::tuple, as hand operations do), must take exactly
// the types the row passes (self or its copy, then the converted values; references and const aside):
// a row whose converter yields a type the operation would only convert to does not compile.
//
// Module function:  PyMethodDef defs[] = {function<"init_config", &init_config, Enum<"fw_type", Fw>>()};
// Class:            using Parser = Rows<"MessageParser", &message_parser_class>;   // Class<T>& accessor
//                   ClassSpec spec = Parser::spec();
//                   spec.constructor = Parser::constructor<&make, Text<"device_id">, ...>();  // make(...) -> T
//                   spec.methods = {Parser::method<"start_message_stream", &start>(), ...};
//                   spec.getsets = {Parser::attribute<"name", &T::name>("doc"), ...};   // or a function of const T&
// Documentation after the signature: method<...>("Factory Functions").
//
// Borrowing self (T is the value the class's objects hold):
//   method<...>    op(const T& self, args...): self is borrowed shared before the arguments convert and
//                  stays borrowed until the operation returns.
//   mutating<...>  op(T& self, args...): the arguments convert first (they may run Python code), then
//                  self is borrowed exclusively until the operation returns.
//   A class whose calls outlive their borrow (they hand work to the bridge) names a copy-out as the third
//   argument of Rows, as Rows<"PyModbusClient", &class_of<SharedModbusCtx>, &reserve> does: its method
//   rows borrow self only for `copy = reserve(const T&)`, before the arguments convert, then call
//   op(copy, args...). Copy out what the operation needs (a shared_ptr), never a reference into self.
//   Such an object, or a stream, that a forked child inherited refuses every call there with
//   RuntimeError: its port and tasks belong to the parent.
//   A parameter that stays borrowed during the call is an Arg whose converter returns the borrow.
//
// What the operation returns decides the Python result (sync or awaitable):
//   PyObject*                             returned as it is (a new reference)
//   void                                  None
//   asio::awaitable<Result<V>>            an awaitable resolving to V (void: ()); the operation starts
//                                         here and runs on this thread up to its first wait
//   on_worker(asio::awaitable<Result<V>>) the same, started on a worker: for operations that block in
//                                         the kernel at once (opening or closing a port); a row names
//                                         an operation object so started as &started_on_worker<&op>
//   any other value                       converted by to_python (values.hpp)
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/values.hpp"

namespace vexa::py {

// A text usable as a template argument.
template <std::size_t N>
struct Name {
  char text[N]{};
  static constexpr std::size_t size = N - 1;
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// Texts joined at compile time, NUL-terminated.
template <Name... Parts>
inline constexpr auto joined = [] {
  std::array<char, (decltype(Parts)::size + ... + 1)> out{};
  std::size_t at = 0;
  ((std::copy_n(Parts.text, decltype(Parts)::size, out.data() + at), at += decltype(Parts)::size), ...);
  return out;
}();

// ---- parameters --------------------------------------------------------------------------------

template <Name N, auto Convert, bool Required = true>
struct Arg {
  static constexpr const char* name = N.text;
  static constexpr bool required = Required;
  static auto convert(PyObject* obj) { return arg(obj, name, Convert); }
};

template <class A>
struct Optional {
  static constexpr const char* name = A::name;
  static constexpr bool required = false;
  static auto convert(PyObject* obj) -> std::optional<decltype(A::convert(obj))> {
    if (!obj || obj == Py_None) return std::nullopt;
    return A::convert(obj);
  }
};

inline Ref to_object(PyObject* obj) { return Ref::borrow(obj); }

template <Name N, class T>
using Int = Arg<N, &to_int<T>>;
template <Name N>
using Bool = Arg<N, &to_bool>;
template <Name N>
using Flag = Arg<N, &to_flag>;
template <Name N>
using Text = Arg<N, &to_text>;
template <Name N>
using PathText = Arg<N, &to_path_text>;
template <Name N>
using Bytes = Arg<N, &to_bytes>;
template <Name N, class T>
using IntList = Arg<N, &to_int_list<T>>;
template <Name N, class E>
using Enum = Arg<N, &enum_of<E>>;
template <Name N, class T>
using Record = Arg<N, &copy_of<T>>;
template <Name N>
using Object = Arg<N, &to_object>;

// ---- results -----------------------------------------------------------------------------------

template <class V>
struct OnWorker {
  asio::awaitable<Result<V>> operation;
  CallOff call_off;  // see spawn_outcome; may be empty
};

template <class V>
OnWorker<V> on_worker(asio::awaitable<Result<V>> operation, CallOff call_off = {}) {
  return {std::move(operation), std::move(call_off)};
}

// The operation object at `Op` (a hand operation's address) started on a worker, for a row to name.
template <auto Op>
struct StartedOnWorker {
  using parameters = typename std::remove_pointer_t<decltype(Op)>::parameters;

  template <class... A>
  auto operator()(A... args) const {
    return on_worker((*Op)(std::move(args)...));
  }
};

template <auto Op>
inline constexpr StartedOnWorker<Op> started_on_worker{};

namespace rows {

// The objects whose calls outlive their borrow, and the streams, are served by the bridge's
// workers: their ports, connections and tasks live there. An object inherited through a fork
// belongs to the parent, whose workers do not run in the child: its calls fail at once there
// rather than wait for ever.
template <class Cls>
void require_made_here(PyObject* obj, std::string_view class_name) {
  if (Cls::made_in_this_process(obj)) return;
  raise_runtime_error(std::string(class_name) +
                      " was made before this process was forked: its port and tasks belong to the parent process. "
                      "Make a new one in this process");
}

template <class R>
inline constexpr bool is_operation = false;
template <class V>
inline constexpr bool is_operation<asio::awaitable<Result<V>>> = true;
template <class R>
inline constexpr bool is_on_worker = false;
template <class V>
inline constexpr bool is_on_worker<OnWorker<V>> = true;

template <class R>
PyObject* result(R&& value) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, PyObject*>) {
    return value;
  } else if constexpr (is_operation<V>) {
    return spawn_operation(std::move(value));
  } else if constexpr (is_on_worker<V>) {
    return spawn_operation(std::move(value.operation), StartOn::Worker, std::move(value.call_off));
  } else {
    PyObject* obj = to_python(std::forward<R>(value));
    if (!obj) throw_error_set();
    return obj;
  }
}

template <class Op>
inline constexpr bool is_object_address = false;
template <class T>
inline constexpr bool is_object_address<T*> = std::is_object_v<T>;

// What an operation takes, where its type says so; void for a lambda.
template <class Op>
struct declared_parameters {
  using type = void;
};
template <class R, class... A, bool NoExcept>
struct declared_parameters<R (*)(A...) noexcept(NoExcept)> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};
template <class Op>
requires requires { typename Op::parameters; }
struct declared_parameters<const Op*> {
  using type = typename Op::parameters;
};

template <auto Op, class Passed>
constexpr void check_agreement() {
  using Declared = typename declared_parameters<decltype(Op)>::type;
  if constexpr (!std::is_void_v<Declared>) {
    static_assert(std::is_same_v<Declared, Passed>,
                  "a row's parameters must convert to exactly the types its operation takes");
  }
}

// Calls `op` with `first` (if any) and the converted values, and makes its result Python's.
template <auto Op, class... First, class Values>
PyObject* invoke(Values& values, First&&... first) {
  check_agreement<Op, decltype(std::tuple_cat(std::declval<std::tuple<std::remove_cvref_t<First>...>>(),
                                              std::declval<Values>()))>();
  auto call = [&] {
    return std::apply(
        [&](auto&... v) {
          if constexpr (is_object_address<decltype(Op)>) {
            return (*Op)(std::forward<First>(first)..., std::move(v)...);
          } else {
            return Op(std::forward<First>(first)..., std::move(v)...);
          }
        },
        values);
  };
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    Py_RETURN_NONE;
  } else {
    return result(call());
  }
}

template <class... P>
inline constexpr std::array<Param, sizeof...(P)> params_of{{Param{P::name, P::required}...}};

template <class... P>
using Objects = std::array<PyObject*, sizeof...(P)>;

// Braced initialisation converts strictly in the order of the parameters.
template <class... P, std::size_t... I>
auto convert(const Objects<P...>& objs, std::index_sequence<I...>) {
  return std::tuple<decltype(P::convert(objs[I]))...>{P::convert(objs[I])...};
}

template <class... P>
auto convert(const Objects<P...>& objs) {
  return convert<P...>(objs, std::index_sequence_for<P...>{});
}

// "name($self, a, b=None)\n--\n\n" followed by `doc`; kept for the life of the process.
const char* render_doc(const char* name, bool is_method, std::span<const Param> params, const char* doc);
// "(a, b)"; kept for the life of the process.
const char* render_parameters(std::span<const Param> params);

// An entry without parameters is METH_NOARGS: the interpreter itself refuses any argument.
template <class... P>
PyMethodDef def(const char* name, bool is_method, const char* doc, PyCFunction entry) {
  const int flags = sizeof...(P) == 0 ? METH_NOARGS : METH_VARARGS | METH_KEYWORDS;
  return {name, entry, flags, render_doc(name, is_method, params_of<P...>, doc)};
}

template <Name FunctionName, auto Op, class... P>
PyObject* call_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto objs = parse(joined<FunctionName, "()">.data(), params_of<P...>, args, kwargs);
    auto values = convert<P...>(objs);
    return invoke<Op>(values);
  });
}

template <auto Op>
PyObject* call_function_noargs(PyObject*, PyObject*) {
  return guarded([] {
    std::tuple<> none;
    return invoke<Op>(none);
  });
}

}  // namespace rows

template <Name FunctionName, auto Op, class... P>
PyMethodDef function(const char* doc = "") {
  PyCFunction entry;
  if constexpr (sizeof...(P) == 0) {
    entry = as_cfunction(&rows::call_function_noargs<Op>);
  } else {
    entry = as_cfunction(&rows::call_function<FunctionName, Op, P...>);
  }
  return rows::def<P...>(FunctionName.text, false, doc, entry);
}

// The rows of one class: ClassName as Python shows it, ClassOf the accessor of its Class<T>, CopyOut
// (optional) what its method rows take from a briefly borrowed self.
template <Name ClassName, auto ClassOf, auto CopyOut = nullptr>
class Rows {
  using Cls = std::remove_reference_t<decltype(ClassOf())>;
  using T = typename Cls::value_type;
  static constexpr bool kCopiesOut = !std::is_null_pointer_v<decltype(CopyOut)>;

 public:
  using value_type = T;
  static constexpr const char* name = ClassName.text;

  static ClassSpec spec() {
    ClassSpec s;
    s.name = name;
    s.basicsize = Cls::basicsize();
    s.dealloc = &Cls::dealloc;
    return s;
  }

  template <auto Make, class... P>
  static Constructor constructor() {
    return {&construct<Make, P...>, rows::render_parameters(rows::params_of<P...>)};
  }

  template <Name Method, auto Op, class... P>
  static PyMethodDef method(const char* doc = "") {
    return rows::def<P...>(Method.text, true, doc, entry<Method, Op, false, P...>());
  }

  template <Name Method, auto Op, class... P>
  static PyMethodDef mutating(const char* doc = "") {
    return rows::def<P...>(Method.text, true, doc, entry<Method, Op, true, P...>());
  }

  // A read-only attribute: Read is a data member, or a function of const T&; the value converts
  // anew on every read, under a shared borrow.
  template <Name Attribute, auto Read>
  static PyGetSetDef attribute(const char* doc = nullptr) {
    return {Attribute.text, &get<Read>, nullptr, doc, nullptr};
  }

  // The slots of an asynchronous iterator over a shared handle (T, a shared_ptr): __aiter__ gives
  // the object itself; __anext__ hands Next(T) -> asio::awaitable<Outcome> a copy of the handle,
  // taken under an exclusive borrow, and returns its awaitable.
  template <auto Next>
  static std::vector<PyType_Slot> async_iteration() {
    return {{Py_am_aiter, reinterpret_cast<void*>(&aiter)}, {Py_am_anext, reinterpret_cast<void*>(&anext<Next>)}};
  }

 private:
  static PyObject* aiter(PyObject* self) {
    return guarded([&] {
      auto held = ClassOf().borrow_shared(self);
      Py_INCREF(self);
      return self;
    });
  }

  template <auto Next>
  static PyObject* anext(PyObject* self) {
    return guarded([&] {
      T handle = *borrow_made_here<&Cls::borrow_exclusive>(self);  // the borrow ends here
      return spawn_outcome(Next(std::move(handle)));
    });
  }

  // `self` borrowed by Borrow (&Cls::borrow_shared or &Cls::borrow_exclusive), then refused if a
  // forked child inherited it (see rows::require_made_here).
  template <auto Borrow>
  static auto borrow_made_here(PyObject* self) {
    auto held = (ClassOf().*Borrow)(self);
    rows::require_made_here<Cls>(self, name);
    return held;
  }

  template <auto Read>
  static PyObject* get(PyObject* self, void*) {
    return guarded([&] {
      auto held = ClassOf().borrow_shared(self);
      return rows::result(std::invoke(Read, *held));
    });
  }

  template <auto Make, class... P>
  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
      auto objs = parse(joined<ClassName, ".__new__()">.data(), rows::params_of<P...>, args, kwargs);
      auto values = rows::convert<P...>(objs);
      return ClassOf().make(std::apply([](auto&... v) { return Make(std::move(v)...); }, values), type);
    });
  }

  template <auto Op, bool Exclusive, class... P>
  static PyObject* run(PyObject* self, const rows::Objects<P...>& objs) {
    if constexpr (Exclusive) {
      auto values = rows::convert<P...>(objs);
      auto held = kCopiesOut ? borrow_made_here<&Cls::borrow_exclusive>(self) : ClassOf().borrow_exclusive(self);
      return rows::invoke<Op>(values, *held);
    } else if constexpr (kCopiesOut) {
      auto copy = CopyOut(*borrow_made_here<&Cls::borrow_shared>(self));  // the borrow ends here
      auto values = rows::convert<P...>(objs);
      return rows::invoke<Op>(values, std::move(copy));
    } else {
      auto held = ClassOf().borrow_shared(self);
      auto values = rows::convert<P...>(objs);
      return rows::invoke<Op>(values, *held);
    }
  }

  template <Name Method, auto Op, bool Exclusive, class... P>
  static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
      auto objs = parse(joined<ClassName, ".", Method, "()">.data(), rows::params_of<P...>, args, kwargs);
      return run<Op, Exclusive, P...>(self, objs);
    });
  }

  template <auto Op, bool Exclusive>
  static PyObject* call_noargs(PyObject* self, PyObject*) {
    return guarded([&] { return run<Op, Exclusive>(self, rows::Objects<>{}); });
  }

  template <Name Method, auto Op, bool Exclusive, class... P>
  static PyCFunction entry() {
    if constexpr (sizeof...(P) == 0) {
      return as_cfunction(&call_noargs<Op, Exclusive>);
    } else {
      return as_cfunction(&call<Method, Op, Exclusive, P...>);
    }
  }
};

}  // namespace vexa::py
