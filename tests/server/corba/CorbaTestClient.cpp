// A CORBA client of the server, built with omniORB from the server's IDL and
// sharing no other code with it. The tests run it as a child process:
//
//   corba_test_client <target>
//
// <target> is a stringified reference ("IOR:...", "corbaloc:...") or "@" and
// the name of a file that holds one. The client narrows it to the factory and
// prints "ready" (or "error <exception>"), then reads commands from standard
// input, one a line, fields separated by TAB, and answers each with one line.
// Texts are escaped both ways: "\\" "\r" "\n" "\t".
//
//   create <repository id>                    engine <n> | nil
//   exec <n> <event> <values>                 ExecuteEvent's result
//   getfile|setfile <n> <name> <type> <path>  GetFile / SetFile
//   msg <n> <type> <param>                    OnMessage
//   cmd <n> <engine> <param> <id> <command>   CommandGUIEngine
//   getengine <n>                             <result>|<Text3>|<1 when Engine is engine n>
//   setengine <n>                             SetGUIEngine's result
//   users | log <uid> | terminate <uid>       the factory's operations
//   isa <factory|n> <repository id>           1 | 0 (asked over the wire)
//   raw <factory|n> <operation>               ok | <exception> <minor> <completion>, for an
//                                             operation with the five strings of ExecuteEvent
//   drop                                      destroys the ORB (closes its connections): dropped
//   parallel <n> <threads> <calls> <event>    each thread calls ExecuteEvent <calls> times at
//                                             once with the others (the ORB opens a connection
//                                             per call under way): ok <a> no <b> maybe <c>,
//                                             the calls answered and those failed completed
//                                             "no" and "maybe"
// A failed call answers "exception <name> <minor> <completion>".
//
// With KUVO_CORBA_CLIENT_FROM set to an IPv4 address the client's
// connections leave from that address (a loopback one other than 127.0.0.1
// stands for another client host).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <omniORB4/CORBA.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CorbaTestText.h"
#include "GUIServer.hh"

// The ORB opens its connections with connect() of the C library; this one
// takes its place in the program and binds the socket to the address of
// KUVO_CORBA_CLIENT_FROM first.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using TConnect = int (*)(int, const sockaddr*, socklen_t);
  static const TConnect next = reinterpret_cast<TConnect>(::dlsym(RTLD_NEXT, "connect"));
  const char* from = std::getenv("KUVO_CORBA_CLIENT_FROM");
  if (from && *from && address && address->sa_family == AF_INET) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      return -1;
  }
  return next(fd, address, length);
}

namespace {

using kuvo::test::Escape;
using kuvo::test::Unescape;


std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(Unescape(field));
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

const char* Completion(CORBA::CompletionStatus status) {
  switch (status) {
    case CORBA::COMPLETED_YES: return "COMPLETED_YES";
    case CORBA::COMPLETED_NO: return "COMPLETED_NO";
    default: return "COMPLETED_MAYBE";
  }
}

std::string SystemExceptionText(const CORBA::SystemException& e) {
  return std::string(e._name()) + " " + std::to_string(e.minor()) + " " + Completion(e.completed());
}

class TClient {
 public:
  TClient(CORBA::ORB_ptr orb, FGUIEngineFactory_ptr factory)
      : orb_(CORBA::ORB::_duplicate(orb)), factory_(FGUIEngineFactory::_duplicate(factory)) {}

  std::string Run(const std::vector<std::string>& f);

 private:
  GUIEngine_ptr Engine(const std::string& index) { return engines_.at(std::stoul(index)).in(); }
  CORBA::Object_ptr Target(const std::string& name) {
    if (name == "factory") return factory_.in();
    return Engine(name);
  }
  std::string Create(const std::string& repositoryId);
  std::string GetEngine(const std::string& index);
  std::string IsA(const std::string& target, const std::string& id);
  std::string Raw(const std::string& target, const std::string& operation);
  std::string Parallel(const std::string& index, int threads, int calls, const std::string& event);

  CORBA::ORB_var orb_;
  FGUIEngineFactory_var factory_;
  std::vector<GUIEngine_var> engines_;
};

std::string TClient::Create(const std::string& repositoryId) {
  GUIEngine_var engine = factory_->CreateInstance(repositoryId.c_str());
  if (CORBA::is_nil(engine)) return "nil";
  engines_.push_back(engine);
  return "engine " + std::to_string(engines_.size() - 1);
}

std::string TClient::GetEngine(const std::string& index) {
  CORBA::String_var text3;
  GUIEngine_var other;
  CORBA::String_var result = Engine(index)->GetGUIEngine("a", "b", text3.out(), other.out());
  bool same = !CORBA::is_nil(other) && other->_is_equivalent(Engine(index));
  return std::string(result.in()) + "|" + text3.in() + "|" + (same ? "1" : "0");
}

std::string TClient::IsA(const std::string& target, const std::string& id) {
  CORBA::Request_var request = Target(target)->_request("_is_a");
  request->add_in_arg() <<= id.c_str();
  request->set_return_type(CORBA::_tc_boolean);
  request->invoke();
  if (CORBA::Exception* e = request->env()->exception()) return std::string("exception ") + e->_name();
  CORBA::Boolean answer = false;
  request->return_value() >>= CORBA::Any::to_boolean(answer);
  return answer ? "1" : "0";
}

std::string TClient::Raw(const std::string& target, const std::string& operation) {
  CORBA::Request_var request = Target(target)->_request(operation.c_str());
  for (int i = 0; i < 5; ++i) request->add_in_arg() <<= "x";
  request->set_return_type(CORBA::_tc_string);
  request->invoke();
  CORBA::Exception* e = request->env()->exception();
  if (!e) return "ok";
  if (auto* system = CORBA::SystemException::_downcast(e)) return SystemExceptionText(*system);
  return e->_name();
}

std::string TClient::Parallel(const std::string& index, int threads, int calls, const std::string& event) {
  GUIEngine_ptr engine = Engine(index);
  std::atomic<int> ok{0}, no{0}, maybe{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        try {
          CORBA::String_var r = engine->ExecuteEvent("TButton", "btn", "Te3_Button", event.c_str(), "");
          ++ok;
        } catch (const CORBA::SystemException& e) {
          ++(e.completed() == CORBA::COMPLETED_NO ? no : maybe);
        }
      }
    });
  for (std::thread& t : callers) t.join();
  return "ok " + std::to_string(ok) + " no " + std::to_string(no) + " maybe " + std::to_string(maybe);
}

std::string TClient::Run(const std::vector<std::string>& f) {
  const std::string& op = f.at(0);
  CORBA::String_var r;
  if (op == "create") return Create(f.at(1));
  if (op == "parallel") return Parallel(f.at(1), std::stoi(f.at(2)), std::stoi(f.at(3)), f.at(4));
  if (op == "exec") r = Engine(f.at(1))->ExecuteEvent("TButton", "btn", "Te3_Button", f.at(2).c_str(), f.at(3).c_str());
  else if (op == "getfile") r = Engine(f.at(1))->GetFile(f.at(2).c_str(), f.at(3).c_str(), f.at(4).c_str());
  else if (op == "setfile") r = Engine(f.at(1))->SetFile(f.at(2).c_str(), f.at(3).c_str(), f.at(4).c_str());
  else if (op == "msg") r = Engine(f.at(1))->OnMessage(f.at(2).c_str(), f.at(3).c_str());
  else if (op == "cmd")
    r = Engine(f.at(1))->CommandGUIEngine(f.at(2).c_str(), f.at(3).c_str(), f.at(4).c_str(), f.at(5).c_str());
  else if (op == "getengine") return GetEngine(f.at(1));
  else if (op == "setengine") r = Engine(f.at(1))->SetGUIEngine("a", "b", "c", Engine(f.at(1)));
  else if (op == "users") r = factory_->GetServerUsersInfo();
  else if (op == "log") r = factory_->GetUserLog(f.at(1).c_str());
  else if (op == "terminate") r = factory_->TerminateUser(f.at(1).c_str());
  else if (op == "isa") return IsA(f.at(1), f.at(2));
  else if (op == "raw") return Raw(f.at(1), f.at(2));
  else if (op == "drop") {
    engines_.clear();
    factory_ = FGUIEngineFactory::_nil();
    orb_->destroy();
    return "dropped";
  } else return "unknown command " + op;
  return r.in();
}

std::string ReadTarget(const std::string& arg) {
  if (arg.empty() || arg[0] != '@') return arg;
  std::ifstream in(arg.substr(1));
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: corba_test_client <IOR|corbaloc|@file>\n";
    return 2;
  }
  // A session lives as long as its connection: keep idle connections open.
  const char* settings[][2] = {{"maxGIOPConnectionPerServer", "10"}, {"outConScanPeriod", "0"},
                               {"nativeCharCodeSet", "UTF-8"},       {"clientCallTimeOutPeriod", "20000"},
                               {nullptr, nullptr}};
  int orbArgc = 1;
  CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv, "omniORB4", settings);
  std::unique_ptr<TClient> client;
  try {
    CORBA::Object_var object = orb->string_to_object(ReadTarget(argv[1]).c_str());
    FGUIEngineFactory_var factory = FGUIEngineFactory::_narrow(object);
    if (CORBA::is_nil(factory)) {
      std::cout << "error not a factory" << std::endl;
      return 1;
    }
    client = std::make_unique<TClient>(orb, factory);
  } catch (const CORBA::Exception& e) {
    std::cout << "error " << e._name() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  bool dropped = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> fields = Fields(line);
    std::string answer;
    try {
      if (fields.empty()) continue;
      answer = dropped ? "dropped" : client->Run(fields);
      if (fields[0] == "drop") dropped = true;
    } catch (const CORBA::SystemException& e) {
      answer = "exception " + SystemExceptionText(e);
    } catch (const CORBA::Exception& e) {
      answer = std::string("exception ") + e._name();
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::cout << Escape(answer) << std::endl;
  }
  client.reset();
  if (!dropped) orb->destroy();
  return 0;
}
