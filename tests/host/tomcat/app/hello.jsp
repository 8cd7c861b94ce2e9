<%@ page session="false" contentType="text/plain; charset=US-ASCII" trimDirectiveWhitespaces="true" %><%
    // The query's n comes back, so a client can tell each answer from the others.
    out.print("hello " + request.getParameter("n") + "\n");
%>
