<%@ page session="false" contentType="text/plain; charset=US-ASCII" trimDirectiveWhitespaces="true" %><%
    // Refused before a byte of the body is read, as an application does past its own limit;
    // Tomcat then reads at most its swallow limit (2 MiB) of the rest and closes.
    response.setStatus(413);
    out.print("too large\n");
%>
