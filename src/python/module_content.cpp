// The root module's classes and functions, and the enum classes of every module, added at import.
#include "python/module_content.hpp"

#include "python/callback.hpp"
#include "python/enum_class.hpp"
#include "python/filters.hpp"
#include "python/module.hpp"
#include "python/py_message_stream.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_serial.hpp"
#include "python/py_tcp_client.hpp"
#include "python/py_tcp_stream.hpp"

namespace vexa::py {

// Walks the registry itself, so the classes reach add_class in the order that its check demands. A
// null `table` marks an entry that is not an enum, which is passed over here.
void add_enum_classes(PyObject* module, std::string_view module_name) {
  for (const RegisteredClass& entry : class_registry()) {
    if (entry.table && entry.module == module_name) add_class(module, enum_class(*entry.table));
  }
}

// The order of these calls matters: add_class refuses a class once a later registry entry of the
// same module is in __all__.
void register_root_content(PyObject* root) {
  add_class(root, message_parser_class());
  add_class(root, message_stream_class());
  add_class(root, tcp_client_class());
  add_class(root, tcp_stream_class());
  add_class(root, serial_stream_class());
  add_filter_classes(root);
}

void register_root_functions(PyObject* root) {
  add_serial_functions(root);
  add_callback_setters(root);
}

}  // namespace vexa::py
