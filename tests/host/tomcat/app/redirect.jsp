<%@ page session="false" trimDirectiveWhitespaces="true" %><%
    // Absolute, from the Host the request named (the context turns relative redirects off).
    response.sendRedirect(request.getContextPath() + "/landed.jsp");
%>
