/*
 * Builds the WSDL text loaded by the WsdlDescription tests: one binding with two operations and
 * one service port, whose endpoint, ClientLogin soapAction attribute and ClientLogin input body
 * attributes can be replaced.
 */
#pragma once

#include <string>

// A description in the shape an ASP.NET .asmx service publishes, trimmed to what the client reads.
inline std::string aspNetDescription(const std::string& location,
                                     const std::string& loginAction = "soapAction=\"http://tempuri.org/ClientLogin\"",
                                     const std::string& bodyAttributes = "use=\"literal\"")
{
    // loginAction and bodyAttributes are pasted into their tags as raw attribute text, so an empty
    // string drops the attribute; SendAction always keeps its fixed action and a body with no
    // namespace.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<wsdl:definitions xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"http://tempuri.org/\""
           " xmlns:s=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"http://tempuri.org/\""
           " xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\">"
           "<wsdl:portType name=\"ClientInterfaceSoap\"/>"
           "<wsdl:binding name=\"ClientInterfaceSoap\" type=\"tns:ClientInterfaceSoap\">"
           "<soap:binding transport=\"http://schemas.xmlsoap.org/soap/http\"/>"
           "<wsdl:operation name=\"SendAction\"><soap:operation soapAction=\"http://tempuri.org/SendAction\"/>"
           "<wsdl:input><soap:body use=\"literal\"/></wsdl:input></wsdl:operation>"
           "<wsdl:operation name=\"ClientLogin\"><soap:operation " +
           loginAction + " style=\"document\"/><wsdl:input><soap:body " + bodyAttributes +
           "/></wsdl:input><wsdl:output><soap:body use=\"literal\"/></wsdl:output></wsdl:operation>"
           "</wsdl:binding>"
           "<wsdl:service name=\"ClientInterface\"><wsdl:port name=\"ClientInterfaceSoap\" "
           "binding=\"tns:ClientInterfaceSoap\">"
           "<soap:address location=\"" +
           location + "\"/></wsdl:port></wsdl:service></wsdl:definitions>";
}
