/* A speech library that reports a release other than the one the daemon's
   declarations are written for; it offers nothing else. */
const char* SherpaOnnxGetVersionStr(void) { return "1.13.8"; }
