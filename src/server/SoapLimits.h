#pragma once
// Limits of the SOAP endpoint, read from the settings file when the endpoint
// starts. A request that breaks one is answered with a fault and changes
// nothing.
#include <chrono>
#include <cstdint>
#include <string>

#include "Errors.h"

namespace kuvo {

// A request that breaks a limit of the endpoint (body, part, header size,
// number of sessions). Answered with a fault; nothing is changed.
class ESoapLimitError : public EKuvoError {
 public:
  using EKuvoError::EKuvoError;
};

// The cores this process may run on (its CPU affinity), at least 1.
int AvailableCores();
// The network threads of an endpoint unless set: the available cores, at
// most 4.
int DefaultNetworkThreads();

struct TSoapLimits {
  // Bytes of one request body (Content-Length or the sum of its chunks).
  int64_t maxRequestBytes = int64_t{64} << 20;
  // Bytes of one MIME part (the envelope part or one attachment).
  int64_t maxMimePartBytes = int64_t{64} << 20;
  // SOAP sessions open at the same time.
  int maxSessions = 10000;
  // Embedded messages (message/rfc822) inside one another.
  int maxMimeDepth = 4;
  // Parameters of one request (children of the method element, or of the
  // MTOM header).
  int maxParameters = 10000;
  // Attributes of one parameter element.
  int maxAttributes = 1000;
  // MIME parts of one request body, those of embedded messages included.
  int maxMimeParts = 1000;
  // Attachment files saved for one request.
  int maxAttachments = 200;
  // SOAP sessions opened from one client address at the same time.
  int maxSessionsPerAddress = 1000;
  // Seconds without a request after which a SOAP session is logged out;
  // 0: never.
  int64_t sessionIdleSeconds = 12 * 3600;
  // Sessions of one client address that are not logged in yet (a cap apart
  // from maxSessionsPerAddress, which counts the logged-in ones).
  int maxWaitingSessionsPerAddress = 100;
  // Seconds after its opening by which a session must be logged in; later
  // it ends. 0: never.
  int64_t loginTimeoutSeconds = 300;
  // Bytes of the reply that one session keeps in memory for a repeat of its
  // request's RequestID, the bytes all sessions keep together, and those
  // the sessions of one client address keep (0: a quarter of the total;
  // "SOAPMaxStoredRepliesPerAddress"). A reply beyond them is kept in the
  // session's work folder, or made again for a repeat of a download.
  int64_t maxStoredReplyBytes = int64_t{4} << 20;
  int64_t maxStoredReplyBytesTotal = int64_t{64} << 20;
  int64_t maxStoredReplyBytesPerAddress = 0;

  // ---- the network layer --------------------------------------------------
  // Body bytes that all connections hold together (bodies being read, queued
  // or answered); a body that would go beyond is answered 503.
  int64_t maxBodyBytesInFlight = int64_t{512} << 20;
  // Bytes of replies queued or being written (replies of 64 KiB or more),
  // from the reply's hand-over until its last byte went out: of all
  // connections, and of the connections of one client address. A request
  // that finds its address or all at the limit is refused with the busy
  // fault without being run, and so is a reply that does not fit; the
  // first reply of an address that holds none goes whatever its size while
  // the total takes it.
  int64_t maxReplyBytesInFlight = int64_t{128} << 20;
  int64_t maxReplyBytesPerAddress = int64_t{32} << 20;
  // Client connections open at the same time; one more is answered 503 and
  // closed.
  int maxConnections = 1000;
  // Connections that one client address may hold at the same time; one more
  // from it is answered 503. 0: a quarter of maxConnections (at least 1).
  // At maxConnections a new client's connection is taken in place of an
  // idle connection of any address, the one idle longest first (none idle:
  // the head, body or reply furthest below its minimum pace; none of those
  // either: for a client whose address stays within its share of the
  // connections not at work, one between requests or just accepted of the
  // address furthest beyond it; else the new one is answered 503); the
  // address that holds the most only breaks exact ties (TSOAPHttpServer,
  // ConnectionStanding.h).
  int maxConnectionsPerAddress = 0;
  // Descriptors that client connections leave free for the sessions' files
  // and database work ("SOAPDescriptorReserve"): a connection accepted onto
  // one of the last ones of the limit is answered 503 and closed (0: none
  // kept; at most a quarter of the limit is kept).
  int descriptorReserve = 128;
  // Threads that accept, read requests and write what the workers leave
  // unwritten: each runs the connections given to it. 0: as many as
  // DefaultNetworkThreads gives when the endpoint starts.
  int networkThreads = 0;
  // Workers of the pool; requests beyond wait in a queue for a free one.
  int maxWorkers = 128;
  // Give the allocator's free memory back to the system when the pool falls
  // idle or shrinks ("SOAPReturnFreeMemory", 0 turns it off).
  bool returnFreeMemory = true;
  // A worker idle for this long ends.
  std::chrono::milliseconds workerIdleTime{std::chrono::seconds(60)};
  // A request head must be complete within this time of its first byte (of
  // the connection's start for the first head).
  std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
  // A head that has begun must also keep a pace: after headGrace from its
  // first byte, every minHeadBytesPerSecond bytes of it buy one second more
  // (a head of n bytes is closed, 408, headGrace + n / minHeadBytesPerSecond
  // after its first byte, or at headTimeout when that is sooner). A client
  // sends its head at once; one that trickles it in a byte at a time holds a
  // connection for the grace, not for the head time-out. 0: no minimum.
  std::chrono::milliseconds headGrace{std::chrono::seconds(20)};
  int64_t minHeadBytesPerSecond = 500;
  // A body being read must move at least once in this time, and so must a
  // reply being written: some of it must leave the socket's send queue (the
  // client took it), looked at every bodyRateWindow.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // A kept-alive connection without a new request closes after this time.
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(300)};

  // ---- one session's share of the workers -----------------------------------
  // Requests of one SOAP session (keyed by the session id they name, letter
  // case ignored, whether a session has it or not) that hold a worker at the
  // same time. The session's further requests wait outside the pool, in the
  // order they came, for one of its workers to finish; beyond
  // maxWaitingPerSession of them a request is answered with the busy fault.
  // Settings "SOAPMaxWorkersPerSession", "SOAPMaxWaitingPerSession"; a
  // missing, non-numeric or non-positive value keeps the default.
  int maxWorkersPerSession = 2;
  int maxWaitingPerSession = 32;
  // Workers that may wait on the database at once (inside a database call;
  // as many more may wait for one of their places); they do not count
  // against maxWorkers. Setting "SOAPDatabaseWorkers"; 0 or missing: half of
  // maxWorkers.
  int maxDatabaseWorkers = 0;

  // ---- the temp folder ----------------------------------------------------
  // Bytes that the files stored in the data folder's "temp" folder take (the
  // sessions' uploads, the requests' attachment files): in all, and for one
  // client address; 0: a quarter of maxTempBytes. An upload or attachment
  // beyond either is refused ("SOAPMaxTempFolder",
  // "SOAPMaxTempFolderPerAddress", bytes; a missing, non-numeric or
  // non-positive value keeps the default).
  int64_t maxTempBytes = int64_t{8} << 30;
  int64_t maxTempBytesPerAddress = 0;
  // maxTempBytesPerAddress, or its default share of maxTempBytes.
  int64_t TempShare() const;

  // Section General: "SOAPMaxRequestSize", "SOAPMaxPartSize" (bytes),
  // "SOAPMaxSessions", "SOAPMaxParameters", "SOAPMaxAttributes",
  // "SOAPMaxMimeParts", "SOAPMaxAttachments", "SOAPMaxSessionsPerAddress",
  // "SOAPMaxWaitingSessionsPerAddress", "SOAPMaxStoredReply",
  // "SOAPMaxStoredReplies", "SOAPMaxStoredRepliesPerAddress" (bytes); a
  // missing, non-numeric or non-positive value keeps the default.
  // "SOAPSessionTimeout" and "SOAPLoginTimeout" (seconds) also take 0
  // (never).
  // The network layer: "SOAPMaxBodyMemory", "SOAPMaxReplyMemory",
  // "SOAPMaxReplyMemoryPerAddress" (bytes), "SOAPMaxConnections",
  // "SOAPMaxConnectionsPerAddress" (at most SOAPMaxConnections),
  // "SOAPNetworkThreads" (at most 64), "SOAPMaxWorkers", and in seconds
  // "SOAPWorkerIdleTime", "SOAPHeadTimeout", "SOAPHeadGrace",
  // "SOAPBodyTimeout", "SOAPKeepAliveTimeout"; a missing, non-numeric or
  // non-positive value keeps the default. "SOAPMinHeadRate" (bytes a second)
  // also takes 0 (no minimum).
  static TSoapLimits FromSettings(const std::string& confFile);
  // maxConnectionsPerAddress, or its default share of maxConnections.
  int ConnectionShare() const;

  // ---- request bodies: one address's share and the slowest pace -----------
  // Body bytes that the connections of one client address hold together; a
  // body that would go beyond is answered 503, unless it is the only body
  // its address holds (that one goes on while the total takes it). 0: a
  // quarter of maxBodyBytesInFlight (at least 1).
  int64_t maxBodyBytesPerAddress = 0;
  // A body being read must bring at least this many bytes a second, averaged
  // over bodyRateWindow (or the rest of the body when less is missing);
  // a slower one is answered 408 and closed. 0: no minimum.
  int64_t minBodyBytesPerSecond = 1024;
  std::chrono::milliseconds bodyRateWindow{std::chrono::seconds(20)};
  // A reply that the network thread writes (one the client does not take at
  // once: a large reply, a whole file streamed from the file) must go out at
  // least this many bytes a second, averaged over the reply so far and
  // looked at every bodyRateWindow; what counts is what has left the
  // socket's send queue (the client took it), not what the kernel accepted,
  // which for a slow reader comes in bursts of megabytes minutes apart. A
  // slower one is dropped and its connection closed, so that a slow reader
  // does not hold a session's file, a descriptor or reply memory for long
  // (at most the reply's size at this rate). 0: no minimum.
  int64_t minReplyBytesPerSecond = 1024;
  // "SOAPMaxBodyMemoryPerAddress" (bytes, at most SOAPMaxBodyMemory; 0 or
  // missing: the default share), "SOAPMinBodyRate" and "SOAPMinReplyRate"
  // (bytes a second; 0 turns it off) and "SOAPBodyRateWindow" (seconds); a
  // missing, non-numeric or negative value keeps the default.
  void BodySettingsFrom(const std::string& confFile);
  // maxBodyBytesPerAddress, or its default share of maxBodyBytesInFlight.
  int64_t BodyShare() const;
};

}  // namespace kuvo
