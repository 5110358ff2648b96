// The yardstick service for bench/soap_load.sh, compiled by gSOAP's soapcpp2:
// the ExecuteEvent operation of the SOAP endpoint with the same parameters and
// reply fields.
//gsoap ns service name: IIeQor3Service
//gsoap ns service style: rpc
//gsoap ns service namespace: urn:SOAPServer_Intf-IIeQor3Service
//gsoap ns service location: http://127.0.0.1/soap/IIeQor3Service

struct ns__ExecuteEventResponse {
  char *ServerUserID;
  char *RequestID;
  char *return_;
};

int ns__ExecuteEvent(char *ServerUserID, char *RequestID, char *SenderClass, char *SenderName,
                     char *SenderType, char *EventName, char *EventValues,
                     struct ns__ExecuteEventResponse *out);
