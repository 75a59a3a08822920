#include "tools/protoc-gen-kova/kova_generator.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>

namespace kova {
namespace protoc {
namespace {

namespace pb = google::protobuf;

using Vars = std::map<std::string, std::string>;

// Replaces every $name$ of `text` by vars[name]; "$$" gives "$".
std::string Sub(const std::string& text, const Vars& vars) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find('$', pos);
    if (start == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, start - pos);
    size_t end = text.find('$', start + 1);
    if (end == std::string::npos) {
      out.append(text, start, std::string::npos);
      break;
    }
    std::string name = text.substr(start + 1, end - start - 1);
    if (name.empty()) {
      out += '$';
    } else {
      auto it = vars.find(name);
      out += it == vars.end() ? std::string() : it->second;
    }
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> SplitPackage(const std::string& package) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (!package.empty()) {
    size_t dot = package.find('.', pos);
    parts.push_back(package.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts;
}

std::string NamespaceOf(const std::string& package) {
  std::string out;
  for (const std::string& part : SplitPackage(package)) out += "::" + part;
  return out;
}

// The C++ name protoc gives a message: its package's namespace, nested names joined by "_".
std::string MessageClass(const pb::Descriptor* message) {
  const std::string& package = message->file()->package();
  std::string relative = message->full_name();
  if (!package.empty()) relative = relative.substr(package.size() + 1);
  for (char& c : relative) {
    if (c == '.') c = '_';
  }
  return NamespaceOf(package) + "::" + relative;
}

bool StreamedRequests(const pb::MethodDescriptor* method) { return method->client_streaming(); }

const char* MethodTypeName(const pb::MethodDescriptor* method) {
  if (method->client_streaming()) {
    return method->server_streaming() ? "::kova::rpc::RMT_BIDI_STREAMING" : "::kova::rpc::RMT_CLIENT_STREAMING";
  }
  return method->server_streaming() ? "::kova::rpc::RMT_SERVER_STREAMING" : "::kova::rpc::RMT_SIMPLE";
}

const std::set<std::string>& CppKeywords() {
  static const std::set<std::string> keywords = {
      "alignas",   "alignof",      "and",        "and_eq",      "asm",          "auto",     "bitand",
      "bitor",     "bool",         "break",      "case",        "catch",        "char",     "char16_t",
      "char32_t",  "class",        "compl",      "const",       "constexpr",    "const_cast", "continue",
      "decltype",  "default",      "delete",     "do",          "double",       "dynamic_cast", "else",
      "enum",      "explicit",     "export",     "extern",      "false",        "float",    "for",
      "friend",    "goto",         "if",         "inline",      "int",          "long",     "mutable",
      "namespace", "new",          "noexcept",   "not",         "not_eq",       "nullptr",  "operator",
      "or",        "or_eq",        "private",    "protected",   "public",       "register", "reinterpret_cast",
      "return",    "short",        "signed",     "sizeof",      "static",       "static_assert", "static_cast",
      "struct",    "switch",       "template",   "this",        "thread_local", "throw",    "true",
      "try",       "typedef",      "typeid",     "typename",    "union",        "unsigned", "using",
      "virtual",   "void",         "volatile",   "wchar_t",     "while",        "xor",      "xor_eq",
  };
  return keywords;
}

// The names the generated classes declare besides the methods themselves (and those of the
// bases they derive from): a method of the same name would not compile or would hide one.
std::set<std::string> ReservedNames(const pb::ServiceDescriptor* service) {
  std::set<std::string> names = {"Service",           "Stub",           "service",    "descriptor_",
                                 "channel",           "context",        "stream_id",  "SetOnStreamDown",
                                 "service_short_name", "service_full_name", "impl",   "StubBase",
                                 "ServiceBase",       service->name()};
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string& name = service->method(i)->name();
    names.insert("method_" + name);
    names.insert("method_" + name + "_");
  }
  return names;
}

bool CheckNames(const pb::FileDescriptor* file, std::string* error) {
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    if (CppKeywords().count(service->name())) {
      *error = "service " + service->full_name() + " is named like a C++ keyword";
      return false;
    }
    const std::set<std::string> reserved = ReservedNames(service);
    for (int m = 0; m < service->method_count(); ++m) {
      const std::string& name = service->method(m)->name();
      if (reserved.count(name) || CppKeywords().count(name)) {
        *error = "method " + service->full_name() + "." + name +
                 " clashes with a name of the generated C++ classes";
        return false;
      }
    }
  }
  return true;
}

void OpenNamespaces(const std::string& package, std::string* out) {
  for (const std::string& part : SplitPackage(package)) *out += "namespace " + part + " {\n";
  if (!package.empty()) *out += "\n";
}

void CloseNamespaces(const std::string& package, std::string* out) {
  std::vector<std::string> parts = SplitPackage(package);
  if (!parts.empty()) *out += "\n";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) *out += "}  // namespace " + *it + "\n";
}

Vars MethodVars(const pb::ServiceDescriptor* service, const pb::MethodDescriptor* method) {
  return Vars{{"svc", service->name()},
              {"svc_full", service->full_name()},
              {"m", method->name()},
              {"req", MessageClass(method->input_type())},
              {"resp", MessageClass(method->output_type())},
              {"req_full", method->input_type()->full_name()},
              {"resp_full", method->output_type()->full_name()},
              {"type", MethodTypeName(method)}};
}

void ServiceHeader(const pb::ServiceDescriptor* service, std::string* out) {
  Vars vars{{"svc", service->name()}, {"svc_full", service->full_name()}};
  *out += Sub(
      "// Service $svc_full$.\n"
      "// Holds the client method records (side 0, one per method, static for the process;\n"
      "// method_<Name>() reaches each by name), the Service base and the Stub.\n"
      "class $svc$ final {\n"
      " public:\n"
      "  $svc$() = delete;\n",
      vars);
  for (int i = 0; i < service->method_count(); ++i) {
    *out += Sub("  static const ::kova::rpc::RpcMethod& method_$m$();\n", MethodVars(service, service->method(i)));
  }
  *out += Sub(
      "\n"
      "  class Service;\n"
      "  class Stub;\n"
      "};\n"
      "\n"
      "// Base of an implementation of $svc_full$.\n"
      "// The descriptor and its server method records are static for the process; a call runs on\n"
      "// the object it was registered with. Once that object is unregistered no call reaches it (a\n"
      "// call still open ends with 13); an observer it handed out still gets its CallStatus. Methods\n"
      "// run on the dispatcher that runs the call's channel; an exception ends the call with 15.\n"
      "class $svc$::Service : public ::kova::rpc::ServiceBase {\n"
      " public:\n"
      "  Service();\n"
      "  Service(const Service&) = delete;\n"
      "  Service& operator=(const Service&) = delete;\n"
      "  const ::kova::rpc::RpcServiceDescriptor* service() override;\n"
      "  ~Service() override;\n",
      vars);
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    if (StreamedRequests(method)) {
      *out += Sub(
          "  // Returns the observer of the call's requests (alive until its CallStatus ran), or null\n"
          "  // when the method already ended the call through the handle.\n"
          "  virtual ::kova::rpc::CallObserver<$req$>* $m$(\n"
          "      ::kova::rpc::CallContext* context,\n"
          "      const ::boost::intrusive_ptr<::kova::rpc::CallHandle<$resp$>>& handle) = 0;\n",
          MethodVars(service, method));
    } else {
      *out += Sub(
          "  virtual void $m$(::kova::rpc::CallContext* context, const $req$& request,\n"
          "      const ::boost::intrusive_ptr<::kova::rpc::CallHandle<$resp$>>& handle) = 0;\n",
          MethodVars(service, method));
    }
  }
  *out += Sub(
      "};\n"
      "\n"
      "// Client stub of $svc_full$.\n"
      "// Bound to one open channel; copies share the stream, which closes when the last copy goes.\n"
      "// Each method starts a call and returns its handle (null when the channel makes no call);\n"
      "// responses and the final status reach the observer.\n"
      "class $svc$::Stub : public ::kova::rpc::StubBase {\n"
      " public:\n"
      "  Stub(const std::string& client_name, const std::string& endpoint,\n"
      "       const ::kova::rpc::ClientContext& context,\n"
      "       const ::boost::shared_ptr<::kova::rpc::RpcChannel>& channel);\n"
      "\n"
      "  // \"$svc$\" and \"$svc_full$\".\n"
      "  static const char* service_short_name();\n"
      "  static const char* service_full_name();\n",
      vars);
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    if (StreamedRequests(method)) {
      *out += Sub(
          "\n"
          "  // The handle's writer sends the requests; without a context the stub's own is used.\n"
          "  ::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> $m$(\n"
          "      ::kova::rpc::CallObserver<$resp$>* observer) const;\n"
          "  ::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> $m$(\n"
          "      const ::kova::rpc::ClientContext& context, ::kova::rpc::CallObserver<$resp$>* observer) const;\n",
          MethodVars(service, method));
    } else {
      *out += Sub(
          "\n"
          "  // Sends `request` as the call's only message; without a context the stub's own is used.\n"
          "  ::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> $m$(\n"
          "      const ::kova::rpc::ClientContext& context, const $req$& request,\n"
          "      ::kova::rpc::CallObserver<$resp$>* observer) const;\n"
          "  ::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> $m$(\n"
          "      const $req$& request, ::kova::rpc::CallObserver<$resp$>* observer) const;\n",
          MethodVars(service, method));
    }
  }
  *out += Sub(
      "};\n"
      "\n"
      "// \"$svc$::Stub\", for log lines.\n"
      "std::string to_string(const $svc$::Stub& stub);\n",
      vars);
}

void ServiceSource(const pb::ServiceDescriptor* service, std::string* out) {
  Vars vars{{"svc", service->name()}, {"svc_full", service->full_name()}};
  for (int i = 0; i < service->method_count(); ++i) {
    *out += Sub(
        "const ::kova::rpc::RpcMethod& $svc$::method_$m$() {\n"
        "  static const ::kova::rpc::RpcMethod method(\"$m$\", \"$req_full$\", \"$resp_full$\", \"$m$\",\n"
        "                                             \"$svc_full$/$m$\", $type$, ::kova::rpc::CLIENT);\n"
        "  return method;\n"
        "}\n"
        "\n",
        MethodVars(service, service->method(i)));
  }
  *out += Sub(
      "$svc$::Service::Service() = default;\n"
      "\n"
      "$svc$::Service::~Service() = default;\n"
      "\n"
      "// Never destroyed: a call may refer to its method record until it ends, whenever that is.\n"
      "const ::kova::rpc::RpcServiceDescriptor* $svc$::Service::service() {\n"
      "  static const ::kova::rpc::RpcServiceDescriptor* const descriptor = new ::kova::rpc::RpcServiceDescriptor{\n"
      "      \"$svc_full$\", {\n",
      vars);
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    Vars mv = MethodVars(service, method);
    mv["kind"] = StreamedRequests(method) ? "StreamedServiceMethod" : "UnaryServiceMethod";
    *out += Sub(
        "          new ::kova::rpc::generated::$kind$<Service, $req$, $resp$>(\n"
        "              &Service::$m$, \"$m$\", \"$req_full$\", \"$resp_full$\", \"$m$\", \"$svc_full$/$m$\", $type$),\n",
        mv);
  }
  *out += Sub(
      "      }};\n"
      "  return descriptor;\n"
      "}\n"
      "\n"
      "$svc$::Stub::Stub(const std::string& client_name, const std::string& endpoint,\n"
      "                  const ::kova::rpc::ClientContext& context,\n"
      "                  const ::boost::shared_ptr<::kova::rpc::RpcChannel>& channel)\n"
      "    : ::kova::rpc::StubBase(client_name, endpoint, context, channel) {}\n"
      "\n"
      "const char* $svc$::Stub::service_short_name() { return \"$svc$\"; }\n"
      "const char* $svc$::Stub::service_full_name() { return \"$svc_full$\"; }\n",
      vars);
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    if (StreamedRequests(method)) {
      *out += Sub(
          "\n"
          "::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> $svc$::Stub::$m$(\n"
          "    ::kova::rpc::CallObserver<$resp$>* observer) const {\n"
          "  return $m$(context(), observer);\n"
          "}\n"
          "\n"
          "::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> $svc$::Stub::$m$(\n"
          "    const ::kova::rpc::ClientContext& context, ::kova::rpc::CallObserver<$resp$>* observer) const {\n"
          "  return ::kova::rpc::client::AsyncStreamingCall<$req$, $resp$>(channel(), method_$m$(), context,\n"
          "                                                                 observer);\n"
          "}\n",
          MethodVars(service, method));
    } else {
      *out += Sub(
          "\n"
          "::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> $svc$::Stub::$m$(\n"
          "    const ::kova::rpc::ClientContext& context, const $req$& request,\n"
          "    ::kova::rpc::CallObserver<$resp$>* observer) const {\n"
          "  ::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> handle =\n"
          "      ::kova::rpc::client::AsyncStreamingCall<$req$, $resp$>(channel(), method_$m$(), context, observer);\n"
          "  if (handle) handle->writer()->Last(request);\n"
          "  return handle;\n"
          "}\n"
          "\n"
          "::boost::intrusive_ptr<::kova::rpc::CallHandle<$req$>> $svc$::Stub::$m$(\n"
          "    const $req$& request, ::kova::rpc::CallObserver<$resp$>* observer) const {\n"
          "  return $m$(context(), request, observer);\n"
          "}\n",
          MethodVars(service, method));
    }
  }
  *out += Sub(
      "\n"
      "std::string to_string(const $svc$::Stub&) { return \"$svc$::Stub\"; }\n",
      vars);
}

// The .pb.h of every file whose messages the services use, in a stable order.
std::set<std::string> MessageHeaders(const pb::FileDescriptor* file) {
  std::set<std::string> headers = {FileStem(file->name()) + ".pb.h"};
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      headers.insert(FileStem(service->method(m)->input_type()->file()->name()) + ".pb.h");
      headers.insert(FileStem(service->method(m)->output_type()->file()->name()) + ".pb.h");
    }
  }
  return headers;
}

std::string Header(const pb::FileDescriptor* file) {
  std::string out = "// Generated by protoc-gen-kova from " + file->name() + ". Do not edit.\n";
  out += "#pragma once\n\n";
  const bool services = file->service_count() > 0;
  if (services) {
    out += "#include <string>\n\n#include <boost/intrusive_ptr.hpp>\n#include <boost/shared_ptr.hpp>\n\n";
  }
  for (const std::string& header : MessageHeaders(file)) out += "#include \"" + header + "\"\n";
  if (!services) return out;
  out +=
      "#include \"rpc/call_api.h\"\n"
      "#include \"rpc/context.h\"\n"
      "#include \"rpc/rpc_channel.h\"\n"
      "#include \"rpc/rpc_method.h\"\n"
      "#include \"rpc/server_method_handler.h\"\n"
      "#include \"rpc/service.h\"\n"
      "#include \"rpc/stub_base.h\"\n\n";
  OpenNamespaces(file->package(), &out);
  for (int s = 0; s < file->service_count(); ++s) {
    if (s > 0) out += "\n";
    ServiceHeader(file->service(s), &out);
  }
  CloseNamespaces(file->package(), &out);
  return out;
}

std::string Source(const pb::FileDescriptor* file) {
  std::string out = "// Generated by protoc-gen-kova from " + file->name() + ". Do not edit.\n";
  out += "#include \"" + FileStem(file->name()) + ".kova.pb.h\"\n";
  if (file->service_count() == 0) return out;
  out += "\n#include \"rpc/async_call.h\"\n\n";
  OpenNamespaces(file->package(), &out);
  for (int s = 0; s < file->service_count(); ++s) {
    if (s > 0) out += "\n";
    ServiceSource(file->service(s), &out);
  }
  CloseNamespaces(file->package(), &out);
  return out;
}

void Write(pb::compiler::GeneratorContext* context, const std::string& name, const std::string& text) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(context->Open(name));
  pb::io::CodedOutputStream coded(stream.get());
  coded.WriteRaw(text.data(), static_cast<int>(text.size()));
}

}  // namespace

std::string FileStem(const std::string& proto_name) {
  const std::string suffix = ".proto";
  if (proto_name.size() > suffix.size() &&
      proto_name.compare(proto_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return proto_name.substr(0, proto_name.size() - suffix.size());
  }
  return proto_name;
}

bool KovaGenerator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                             pb::compiler::GeneratorContext* context, std::string* error) const {
  if (!parameter.empty()) {
    *error = "protoc-gen-kova takes no parameter (got \"" + parameter + "\")";
    return false;
  }
  // Everything is checked before the first file is opened, so a refused file leaves no pair.
  if (!CheckNames(file, error)) return false;
  const std::string stem = FileStem(file->name());
  Write(context, stem + ".kova.pb.h", Header(file));
  Write(context, stem + ".kova.pb.cc", Source(file));
  return true;
}

}  // namespace protoc
}  // namespace kova
