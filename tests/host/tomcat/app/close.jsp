<%@ page session="false" contentType="text/plain; charset=US-ASCII" trimDirectiveWhitespaces="true" %><%
    // Tomcat closes its side after this answer, as it does at its keep-alive limits.
    response.setHeader("Connection", "close");
    out.print("hello " + request.getParameter("n") + "\n");
%>
