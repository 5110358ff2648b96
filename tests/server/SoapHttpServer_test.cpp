/*
 * Tests the SOAP HTTP server end to end over real sockets. Each test builds a test home from
 * settings and starts a test server, then sends requests framed by hand: by Content-Length,
 * chunked, multipart, pipelined or with Expect. It checks the status line, headers, fault text and
 * XML validity of each reply. It also checks state the server keeps across requests: the count of
 * SOAP users, and the counts of worker threads and idle worker threads. Some tests start a second
 * server whose TSoapLimits caps the request body, to exercise refusals on size.
 */
#include "SoapHttpServer.h"

#include <gtest/gtest.h>

#include <thread>

#include "SoapTestSupport.h"
#include "SoapThread.h"
#include "SoapUserList.h"

namespace kuvo {
namespace {

using test::ClientEnvelope;
using test::ElementText;
using test::Exchange;
using test::InputText;
using test::PostRequest;
using test::THttpResponse;
using test::THttpTestClient;
using test::TSoapTestHome;
using test::TSoapTestServer;
using test::XmlLintErrors;

using test::kHoxSettings;

std::string MtomGet(const std::string& host) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header>"
         "<a:Action>http://schemas.xmlsoap.org/ws/2004/09/transfer/Get</a:Action>"
         "<a:To>http://" + host + "/mtom/IIHoxGateway</a:To></s:Header><s:Body/></s:Envelope>";
}

// Builds only the head of a chunked POST, and the caller appends the chunks. Each entry in headers
// must end in "\r\n", because the final "\r\n" here closes the head. An empty headers string gives
// a head with only Host and Transfer-Encoding.
std::string Chunked(const std::string& path, const std::string& headers) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n";
}

// body as chunks of piece bytes, and the last chunk.
std::string ChunkedBody(const std::string& body, size_t piece) {
  // For example, a 10-byte body with piece 4 gives "4\r\n" + 4 bytes, "4\r\n" + 4 bytes, then
  // "2\r\n" + 2 bytes, each followed by "\r\n", and finally "0\r\n\r\n". An empty body gives only
  // the last chunk.
  std::string out;
  char size[16];
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    // %zx writes the size in lowercase hexadecimal with no leading zeros, so a piece of 4096 bytes
    // gets the size line "1000".
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// home_ is declared before server_, so the home with its settings is built before the server
// starts and is destroyed after it stops.
class SoapHttpServerTest : public ::testing::Test {
 protected:
  // Waits until every worker thread is idle and returns what WaitFor returns, so the result is
  // false if that never happens within WaitFor's wait.
  bool AllWorkersIdle() {
    return test::WaitFor([] { return IdleSOAPThreadCount() == SOAPThreadCount(); });
  }

  TSoapTestHome home_{kHoxSettings};
  TSoapTestServer server_;
};

TEST_F(SoapHttpServerTest, ConnectOnTheServicePathInAnyCase) {
  THttpTestClient client(server_.Port());
  // The second path differs from the first only in letter case, and both must reach the service.
  for (const char* path : {"/soap/IIeQor3Service", "/SOAP/iieqor3service"}) {
    SCOPED_TRACE(path);
    client.Send(PostRequest(path, ClientEnvelope("Connect", {})));
    THttpResponse r = client.Read();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Content-Type"), "text/xml");
    EXPECT_EQ(ElementText(r.body, "return"), "True");
    EXPECT_EQ(ElementText(r.body, "ServerUserID").size(), 32u);
    EXPECT_EQ(XmlLintErrors(r.body), "");
  }
  // Each of the two Connects creates one session, so two users remain.
  EXPECT_EQ(SOAPUserList().Count(), 2);
}

TEST_F(SoapHttpServerTest, RefusedRequestsAnswer404) {
  std::string body = ClientEnvelope("Connect", {});
  struct Case {
    const char* name;
    std::string request;
    std::string settings;
  } cases[] = {
      {"GET", "GET /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\n\r\n", kHoxSettings},
      {"unknown path", PostRequest("/soap/Other", body), kHoxSettings},
      {"empty body", PostRequest("/soap/IIeQor3Service", ""), kHoxSettings},
      {"chunked gateway without HoxMode", Chunked("/soap/IIHoxGateway", "") + "3\r\nabc\r\n0\r\n\r\n", "[General]\n"},
      {"gateway without HoxMode", PostRequest("/soap/IIHoxGateway", body), "[General]\n"},
      {"gateway with HoxMode 0", PostRequest("/mtom/IIHoxGateway", body), "[Hox]\nHoxMode=0\n"},
      {"gateway with URL parameters", PostRequest("/mtom/IIHoxGateway?wsdl", body), kHoxSettings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are rewritten before each case, so a gateway case runs without HoxMode or with
    // HoxMode=0. The next case that uses kHoxSettings restores the normal settings.
    home_.WriteSettings(c.settings);
    THttpResponse r = Exchange(server_.Port(), c.request);
    EXPECT_EQ(r.status, 404);
  }
  // No refused request may create a session.
  EXPECT_EQ(SOAPUserList().Count(), 0);
}

// SOAP stacks send a longer body chunked: it is read as a body with a length
// is, in pieces of any size, under the same size limit.
TEST_F(SoapHttpServerTest, ChunkedBodiesOnTheServicePathAreRead) {
  const std::string envelope = ClientEnvelope("Connect", {});
  const auto chunked = ChunkedBody;
  // A piece of 7 splits the envelope into many small chunks, while 4096 sends it in few. Both must
  // give the same Connect reply.
  for (size_t piece : {size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    THttpResponse r = Exchange(server_.Port(), Chunked("/soap/IIeQor3Service", "Content-Type: text/xml\r\n") +
                                                   chunked(envelope, piece));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ElementText(r.body, "return"), "True");
    EXPECT_EQ(ElementText(r.body, "ServerUserID").size(), 32u);
  }
  EXPECT_EQ(SOAPUserList().Count(), 2);

  // This body limit counts chunked data too: 200 bytes in four chunks of 50 bytes ("32" in hex)
  // exceed 100 bytes, so the server must fault.
  TSoapLimits limits;
  limits.maxRequestBytes = 100;
  TSoapTestServer small(limits);
  THttpResponse big = Exchange(small.Port(), Chunked("/soap/IIeQor3Service", "") + chunked(std::string(200, 'x'), 50));
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(ElementText(big.body, "faultstring"), "Request body too large");
}

// How each framing of a request body is answered on a kept-alive connection:
// a body read whole keeps the connection for the next request (sent behind
// it at once, or after the reply); a refused one is answered at once and the
// reply says the connection closes, as it then does.
TEST_F(SoapHttpServerTest, ChunkedFramingOnAKeptConnection) {
  const std::string connect = ClientEnvelope("Connect", {});
  const std::string next = PostRequest("/soap/IIeQor3Service", connect);
  auto head = [](const std::string& coding, const std::string& extra = "") {
    return "POST /soap/IIeQor3Service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
           "Transfer-Encoding: " + coding + "\r\n" + extra + "\r\n";
  };
  // Each chunk has size 1, carries a 500-byte extension, and holds one byte "<". That gives 10
  // bytes of data inside about 5 KB of framing, which the 4 KB server must refuse, so its limit
  // counts the framing as well as the data.
  std::string extensions;  // 5 KB of framing around 10 bytes of data
  for (int i = 0; i < 10; ++i) extensions += "1;" + std::string(500, 'x') + "\r\n<\r\n";
  std::string withTrailer = ChunkedBody(connect, 4096);
  // ChunkedBody ends in "0\r\n\r\n". Inserting before its last two bytes gives "0\r\nX-Sum:
  // 1\r\n\r\n", a trailer field after the last chunk.
  withTrailer.insert(withTrailer.size() - 2, "X-Sum: 1\r\n");
  // kWhole sends the request at once, and kPipelined sends the next request right behind it.
  // kExpect sends the head, waits for 100 Continue, then sends the body. kEndEarly sends, then
  // ends the client's sending before the last chunk.
  enum class TSend { kWhole, kPipelined, kExpect, kEndEarly };
  struct Row {
    const char* name;
    std::string request;
    TSend send;
    int status;
    const char* fault;  // the start of the fault's text, or ""
    bool small;         // on a server whose body limit is 4 KB
  } rows[] = {
      {"chunked", head("chunked") + ChunkedBody(connect, 100), TSend::kWhole, 200, "", false},
      {"next request sent behind it", head("chunked") + ChunkedBody(connect, 100), TSend::kPipelined, 200, "", false},
      {"trailer fields", head("chunked") + withTrailer, TSend::kWhole, 200, "", false},
      {"Chunked", head("Chunked") + ChunkedBody(connect, 100), TSend::kWhole, 200, "", false},
      {"CHUNKED", head("CHUNKED") + ChunkedBody(connect, 100), TSend::kWhole, 200, "", false},
      {"Expect: 100-continue", head("chunked", "Expect: 100-continue\r\n") + ChunkedBody(connect, 100),
       TSend::kExpect, 200, "", false},
      {"an empty body", head("chunked") + "0\r\n\r\n", TSend::kWhole, 500,
       "SOAP error: Wrong XML format in the SOAP request", false},
      {"gzip, chunked", head("gzip, chunked") + ChunkedBody(connect, 100), TSend::kWhole, 501, "", false},
      {"x-chunked", head("x-chunked") + ChunkedBody(connect, 100), TSend::kWhole, 501, "", false},
      {"a size that is not hexadecimal", head("chunked") + "zz\r\n" + ChunkedBody(connect, 100), TSend::kWhole,
       400, "", false},
      {"a size too large to read", head("chunked") + "ffffffffffffffff\r\n" + connect, TSend::kWhole, 400, "", false},
      {"a chunk longer than its size", head("chunked") + "10\r\n" + connect.substr(0, 17) + "\r\n0\r\n\r\n",
       TSend::kWhole, 400, "", false},
      {"a plain envelope", head("chunked") + connect, TSend::kWhole, 400, "", false},
      {"a body that ends before its last chunk", head("chunked") + "3\r\nabc\r\n", TSend::kEndEarly, 400, "", false},
      {"framing over the limit", head("chunked") + extensions + "0\r\n\r\n", TSend::kWhole, 500,
       "Request body too large", true},
      {"a length over the limit", PostRequest("/soap/IIeQor3Service", std::string(5000, ' ') + connect),
       TSend::kWhole, 500, "Request body too large", true},
  };
  TSoapLimits limits;
  limits.maxRequestBytes = 4096;
  TSoapTestServer small(limits);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    THttpTestClient client(row.small ? small.Port() : server_.Port());
    // This is the offset just past the blank line that ends the head. kExpect splits the request
    // there.
    const size_t bodyAt = row.request.find("\r\n\r\n") + 4;
    switch (row.send) {
      case TSend::kWhole:
        client.Send(row.request);
        break;
      case TSend::kPipelined:
        client.Send(row.request + next);
        break;
      case TSend::kExpect: {
        client.Send(row.request.substr(0, bodyAt));
        // The interim answer must come before the client sends any of the body.
        EXPECT_EQ(client.Read().statusLine, "HTTP/1.1 100 Continue");
        client.Send(row.request.substr(bodyAt));
        break;
      }
      case TSend::kEndEarly:
        client.Send(row.request);
        // Only one chunk is sent and no last chunk follows. Once sending ends, the server must
        // answer 400 instead of waiting for more.
        client.EndSending();
        break;
    }
    THttpResponse r = client.Read();
    EXPECT_EQ(r.status, row.status) << r.statusLine;
    // rfind with position 0 tests that the fault text starts with row.fault. An empty row.fault
    // matches any reply, even one with no faultstring.
    EXPECT_EQ(ElementText(r.body, "faultstring").rfind(row.fault, 0), 0u) << r.body;
    // Only a 200, or a 500 on the normal server, keeps the connection. The small server's "too
    // large" 500 and every 400 or 501 close it. For example, "framing over the limit" is a 500
    // with small set, so it expects "close".
    const bool kept = row.status == 200 || (row.status == 500 && !row.small);
    EXPECT_EQ(r.Header("Connection"), kept ? "" : "close");
    if (!kept) {
      EXPECT_TRUE(client.PeerClosed());
      continue;
    }
    // For kPipelined the next request is already behind the body. In every kept case a second
    // successful Connect shows the body's framing was read exactly, with nothing left over or
    // taken from the next request.
    if (row.send != TSend::kPipelined) client.Send(next);
    THttpResponse second = client.Read();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(ElementText(second.body, "return"), "True");
  }
}

TEST_F(SoapHttpServerTest, FaultsAreSentWithStatus500AndTheRequestVersion) {
  std::string unknown = ClientEnvelope("ExecuteEvent", {{"ServerUserID", "0123"}});
  // The request is sent as HTTP/1.0, and the fault reply must use the same version in its status
  // line.
  THttpResponse r = Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service", unknown, "", "text/xml", "HTTP/1.0"));
  EXPECT_EQ(r.statusLine, "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(r.Header("Content-Type"), "text/xml");
  EXPECT_EQ(ElementText(r.body, "faultstring"), "SOAP session not found");
  // The unknown ServerUserID is returned as the fault's actor.
  EXPECT_EQ(ElementText(r.body, "faultactor"), "0123");
  EXPECT_EQ(XmlLintErrors(r.body), "");

  // An envelope cut off mid-document must still give a well-formed fault. AllWorkersIdle then
  // checks that the worker was released.
  THttpResponse bad = Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service", "<Envelope><Body>"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(ElementText(bad.body, "faultstring"), "");
  EXPECT_EQ(XmlLintErrors(bad.body), "");
  EXPECT_TRUE(AllWorkersIdle());

  THttpResponse ok = Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service", ClientEnvelope("Connect", {}),
                                                          "", "text/xml", "HTTP/1.0"));
  EXPECT_EQ(ok.statusLine, "HTTP/1.0 200 OK");
}

TEST_F(SoapHttpServerTest, ServiceDescriptionOverChunkedMtomWithSplitSizeLines) {
  const std::string wsdl = "<definitions name=\"MTOMHox\"/>\n";
  home_.Dir().Write("config/MTOMHox.wsdl", wsdl);
  std::string envelope = MtomGet("127.0.0.1");  // the Host header's value
  THttpTestClient client(server_.Port());
  client.Send(Chunked("/mtom/IIHoxGateway", "SOAPAction: \"Get\"\r\nContent-Type: text/xml; charset=utf-8\r\n"));
  // The size line of the first chunk arrives in three reads.
  std::string half = envelope.substr(0, 20), rest = envelope.substr(20);
  char size[16];
  // %04zX writes the 20-byte half as "0014".
  std::snprintf(size, sizeof size, "%04zX", half.size());
  // The size line "0014\r\n" goes out as "00", then "14\r", then "\n" with the data. The 30 ms
  // pauses make separate reads likely, so the parser must join a size line split across reads.
  for (const std::string& piece : {std::string(size, 2), std::string(size + 2) + "\r", "\n" + half + "\r\n"}) {
    client.Send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // The second chunk uses lowercase hex, so the parser must accept both letter cases in sizes.
  std::snprintf(size, sizeof size, "%zx", rest.size());
  client.Send(std::string(size) + "\r\n" + rest + "\r\n0\r\n\r\n");
  THttpResponse r = client.Read();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  // This service description reply closes the connection, and PeerClosed then confirms that the
  // socket really closes.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=UTF-8");
  EXPECT_EQ(r.body, wsdl);
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(SoapHttpServerTest, ServiceDescriptionOverAnXopPackage) {
  home_.Dir().Write("config/MTOMHox.wsdl", "<definitions/>");
  // The root part is typed application/xop+xml and wraps the same Get envelope. The server must
  // find it through the multipart boundary to serve the description file.
  std::string body = "--uuid:1\r\nContent-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"\r\n"
                     "Content-Transfer-Encoding: binary\r\nContent-ID: <root.message@cxf.apache.org>\r\n\r\n" +
                     MtomGet("127.0.0.1") + "\r\n--uuid:1--\r\n";
  THttpResponse r = Exchange(server_.Port(), PostRequest("/mtom/IIHoxGateway", body, "SOAPAction: \"\"\r\n",
      "multipart/related; type=\"application/xop+xml\"; boundary=\"uuid:1\"; start-info=\"text/xml\""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<definitions/>");
}

TEST_F(SoapHttpServerTest, OtherMtomRequestsAreFaultsAndFreeTheirWorker) {
  struct Case {
    const char* name;
    std::string body;
    const char* fault;
  } cases[] = {
      {"not the Get", MtomGet("elsewhere"), "Path /mtom/IIHoxGateway is incorrect"},
      {"description file missing", MtomGet("127.0.0.1"), "Cannot open file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpResponse r = Exchange(server_.Port(), PostRequest("/mtom/IIHoxGateway", c.body));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ElementText(r.body, "faultstring").rfind(c.fault, 0), 0u) << r.body;
    // Each fault must leave every worker idle again.
    EXPECT_TRUE(AllWorkersIdle());
  }
  EXPECT_EQ(SOAPUserList().Count(), 0);
}

TEST_F(SoapHttpServerTest, BodiesBeyondTheLimitAreRefused) {
  TSoapLimits limits;
  limits.maxRequestBytes = 100;
  TSoapTestServer small(limits);
  std::string big(200, 'x');
  THttpResponse r = Exchange(small.Port(), PostRequest("/soap/IIeQor3Service", big));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ElementText(r.body, "faultstring"), "Request body too large");
  // Here "c8" is 200 in hex, so the chunked body on the gateway path is refused just like the
  // length-framed one.
  THttpResponse c = Exchange(small.Port(), Chunked("/mtom/IIHoxGateway", "") + "c8\r\n" + big + "\r\n0\r\n\r\n");
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(ElementText(c.body, "faultstring"), "Request body too large");
}

TEST_F(SoapHttpServerTest, WorkersAreReusedAndAddedWhenAllAreBusy) {
  THttpTestClient client(server_.Port());
  // Sequential requests that wait for idle workers in between must reuse one worker, so the count
  // stays at 1.
  for (int i = 0; i < 3; ++i) {
    client.Send(PostRequest("/soap/IIeQor3Service", ClientEnvelope("Connect", {})));
    EXPECT_EQ(client.Read().status, 200);
    ASSERT_TRUE(AllWorkersIdle());
  }
  EXPECT_EQ(SOAPThreadCount(), 1);

  // Log in, then keep one worker busy with a slow event.
  THttpResponse login = Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service",
      ClientEnvelope("ExecuteEvent", {{"EventName", "Client.OnClientInit"}})));
  std::string id = ElementText(login.body, "ServerUserID");
  ASSERT_TRUE(AllWorkersIdle());
  THttpTestClient slow(server_.Port());
  slow.Send(PostRequest("/soap/IIeQor3Service",
                        ClientEnvelope("ExecuteEvent", {{"ServerUserID", id}, {"EventName", "Test_Sleep"}})));
  // Test_Sleep keeps the only worker busy, and this wait makes sure it is running before the next
  // request arrives.
  ASSERT_TRUE(test::WaitFor([] { return IdleSOAPThreadCount() == 0; }));
  // The Connect is answered while the sleeping event still runs, which takes a second worker,
  // hence a count of 2.
  EXPECT_EQ(Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service", ClientEnvelope("Connect", {}))).status, 200);
  EXPECT_EQ(slow.Read().status, 200);
  EXPECT_EQ(SOAPThreadCount(), 2);
}

TEST_F(SoapHttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  THttpResponse login = Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service",
      ClientEnvelope("ExecuteEvent", {{"EventName", "Client.OnClientInit"}})));
  std::string id = ElementText(login.body, "ServerUserID");
  auto echo = [&](const std::string& text) {
    return PostRequest("/soap/IIeQor3Service",
                       ClientEnvelope("ExecuteEvent", {{"ServerUserID", id}, {"EventName", "Test_Echo"},
                                                       {"EventValues", InputText({{"TEXT", text}})}}));
  };
  THttpTestClient client(server_.Port());
  // Both requests go out in one send, and the replies must come back in request order.
  client.Send(echo("first") + echo("second"));
  EXPECT_NE(client.Read().body.find("first"), std::string::npos);
  EXPECT_NE(client.Read().body.find("second"), std::string::npos);
}

TEST_F(SoapHttpServerTest, MultipartRequestGetsAMultipartReply) {
  // Attachment files are taken from a logged-in session only.
  const std::string id = ElementText(Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service",
                                                                          ClientEnvelope("Connect", {})))
                                         .body,
                                     "ServerUserID");
  // This logs the session in before the multipart request, because attachments are taken only from
  // a logged-in session.
  ASSERT_EQ(Exchange(server_.Port(),
                     PostRequest("/soap/IIeQor3Service",
                                 ClientEnvelope("ExecuteEvent", {{"ServerUserID", id},
                                                                 {"EventName", "Client.OnClientInit"},
                                                                 {"EventValues", "{\r\n;\r\n}\r\n"}})))
                .status,
            200);
  std::string envelope = ClientEnvelope("Connect", {{"ServerUserID", id}});
  // The first part holds the envelope, and the second is a binary attachment named by its
  // Content-ID.
  std::string body = "--BND\r\nContent-Type: text/xml\r\n\r\n" + envelope +
                     "\r\n--BND\r\nContent-Type: application/octet-stream\r\nContent-ID: <x/a.bin>\r\n\r\n"
                     "DATA\r\n--BND--\r\n";
  THttpResponse r = Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service", body, "",
                                                         "multipart/related; type=\"text/xml\"; boundary=\"BND\""));
  EXPECT_EQ(r.status, 200);
  // The reply reuses the request's boundary, left unquoted because "BND" is a plain token.
  EXPECT_EQ(r.Header("Content-Type"), "multipart/related; boundary=BND");
  EXPECT_EQ(r.body.rfind("--BND\r\nContent-Type: text/xml\r\n", 0), 0u);
  EXPECT_EQ(r.body.substr(r.body.size() - 9), "--BND--\r\n");
  size_t start = r.body.find("<?xml");
  // The offset 20 is the length of "</SOAP-ENV:Envelope>", so only the envelope part is linted.
  size_t end = r.body.find("</SOAP-ENV:Envelope>") + 20;
  EXPECT_EQ(XmlLintErrors(r.body.substr(start, end - start)), "");
  EXPECT_EQ(ElementText(r.body, "return"), "True");
}

// The reply's Content-Type quotes a boundary that a header token cannot hold.
TEST_F(SoapHttpServerTest, ReplyBoundaryIsQuotedWhenItMustBe) {
  // Space, "=", ":", "/" and "?" cannot appear in an HTTP token, so boundaries holding them must
  // be quoted, while "BND" stays bare.
  const struct {
    std::string boundary, header;
  } cases[] = {
      {"BND", "multipart/related; boundary=BND"},
      {"a b=c:d", "multipart/related; boundary=\"a b=c:d\""},
      {"x/y?z", "multipart/related; boundary=\"x/y?z\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boundary);
    std::string body = "--" + c.boundary + "\r\nContent-Type: text/xml\r\n\r\n" + ClientEnvelope("Connect", {}) +
                       "\r\n--" + c.boundary + "--\r\n";
    THttpResponse r = Exchange(server_.Port(), PostRequest("/soap/IIeQor3Service", body, "",
                                                           "multipart/related; boundary=\"" + c.boundary + "\""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.header);
  }
}

}  // namespace
}  // namespace kuvo
