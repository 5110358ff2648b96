// The ThreadSanitizer build's defaults for this program (TSAN_OPTIONS in the
// environment still decides): no deadlock detector.
//
// The embedded engine is not instrumented, but its lock calls reach the
// runtime. With many attachments at work (a stop writing the logouts of 60
// sessions at once) the detector counts the engine's read locks as held
// again and again by one thread, and at 64 of them the runtime's own check
// ends the program with exit code 66 and no report ("CHECK failed:
// sanitizer_deadlock_detector.h:63", from pthread_rwlock_rdlock in
// libEngine12.so); the database tests run without the detector for the same
// reason. Leaving the engine's calls out (a called_from_lib suppression)
// cannot serve: the runtime ends a program that unloads such a library, and
// the engine is unloaded at every end. Races are still detected here; the
// lock order of the program's own mutexes is checked by the session, SOAP
// and CORBA tests.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
