// SRTP sessions from an SDP crypto suite name and its inline key: the suite
// names of RFC 4568 (and their DTLS-SRTP spellings) mapped onto libsrtp
// policies, with the key length each suite needs.
#pragma once

#include <cstdint>

#include <srtp2/srtp.h>

// Master key plus salt length of the suite, 0 for an unknown name.
int srtp_suite_key_len(const char *suite);

// Fills policy for the suite and key and creates the session (inbound SSRCs,
// or outbound when outbound is set). key_len is checked against the suite
// unless it is negative. 1, or 0 with a log line.
int srtp_session_create(const char *suite, uint8_t *key, int key_len, int outbound, srtp_policy_t *policy,
                        srtp_t *session);
