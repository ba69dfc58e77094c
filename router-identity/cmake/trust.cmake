# The certificate validator checked against every defect the development
# authority (devstack_ca, defined later in the tree) can put into a
# certificate, its chain or its record.
if(TARGET router_identity_crypto)
  tarnwheel_test(trust_test SOURCES tests/trust_test.cpp LIBS router_identity_crypto devstack_ca)
endif()
