# Makes the key pair the test-only programs trust (once per build folder)
# and their trust sources. Run with -P; inputs: OPENSSL, PEM, TEMPLATE,
# OUT_DIR, VERSION, NEXT_VERSION.
if(NOT EXISTS ${PEM})
  execute_process(COMMAND ${OPENSSL} genpkey -algorithm ed25519 -out ${PEM}.new
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl genpkey failed: ${err}")
  endif()
  file(RENAME ${PEM}.new ${PEM})
endif()
execute_process(COMMAND ${OPENSSL} pkey -in ${PEM} -pubout
                OUTPUT_VARIABLE pub RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "openssl pkey failed: ${err}")
endif()
string(REGEX REPLACE "-----[A-Z ]+-----" "" pub "${pub}")
string(REGEX REPLACE "[\r\n]" "" pub "${pub}")
# The DER form is a 12-byte header and the 32 raw key bytes; the header's 16
# base64 characters end on a group boundary, so the rest is the raw key's.
string(SUBSTRING "${pub}" 16 44 TRUST_PUBLIC_KEY)
set(TRUST_KEY_ID "quillfen-test")
set(TRUST_VERSION ${VERSION})
configure_file(${TEMPLATE} ${OUT_DIR}/build_trust_testkey.cpp @ONLY)
set(TRUST_VERSION ${NEXT_VERSION})
configure_file(${TEMPLATE} ${OUT_DIR}/build_trust_next.cpp @ONLY)
